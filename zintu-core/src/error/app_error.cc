/*
 * Represents an error as a stack of text layers, outermost first, with an optional backtrace, and
 * renders it as a report. The factories build the stack through over(), and wrap() adds a layer in
 * front, so the first layer is the error's own text and the rest are its causes. The layers live
 * in an Impl owned by a unique_ptr, which is null after a move; the readers treat that state as an
 * error with no text and no causes. os_failure() and sys_error() build on this for errno values.
 */
#include "zintu/error/app_error.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace zintu {

std::string_view marker_text(Marker marker) {
  switch (marker) {
    case Marker::ProviderAccount:
      return "This agent's provider account isn't available to you. Choose an account you can use "
             "before reopening the terminal.";
  }
  // Reached only by a value with no case above. Leaving out a default label lets compilers warn
  // when a new Marker is not handled.
  return "";
}

AppError::AppError(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AppError::~AppError() = default;

// Copies the Impl itself, so later changes to one error do not show in the other. Copying a
// moved-from error gives another empty one.
AppError::AppError(const AppError& other)
    : impl_(other.impl_ ? std::make_unique<Impl>(*other.impl_) : nullptr) {}

AppError& AppError::operator=(const AppError& other) {
  // The new Impl is built before the old one is released, so if the copy throws, this error keeps
  // its contents.
  if (this != &other) impl_ = other.impl_ ? std::make_unique<Impl>(*other.impl_) : nullptr;
  return *this;
}

// Puts top at index 0 and beneath after it in order, so an Impl made here has at least one layer.
// text() relies on that when it calls front() unchecked.
AppError AppError::over(Layer top, std::vector<Layer> beneath) {
  auto impl = std::make_unique<Impl>();
  impl->layers.reserve(beneath.size() + 1);
  impl->layers.push_back(std::move(top));
  for (auto& layer : beneath) impl->layers.push_back(std::move(layer));
  return AppError(std::move(impl));
}


AppError AppError::from_text(std::string text) { return over(Layer{std::move(text)}, {}); }

AppError AppError::from_failure(LibraryFailure failure) {
  std::vector<Layer> inner;
  for (auto& t : failure.inner) inner.push_back(Layer{std::move(t)});
  return over(Layer{std::move(failure.text)}, std::move(inner));
}

AppError AppError::wrap(AppError inner, std::string text) {
  AppError out = std::move(inner);
  // A moved-from inner has no layers to insert into, so one empty layer takes its place; the
  // result is then the new text with an empty cause.
  if (!out.impl_) out = from_text("");
  out.impl_->layers.insert(out.impl_->layers.begin(), Layer{std::move(text)});
  return out;
}

AppError AppError::wrap(LibraryFailure inner, std::string text) {
  return wrap(from_failure(std::move(inner)), std::move(text));
}

AppError AppError::wrap_marker(AppError inner, Marker marker) {
  AppError out = wrap(std::move(inner), std::string(marker_text(marker)));
  // wrap() has just placed the marker's text at the front and ensured that impl_ is set, so
  // front() is the layer to tag.
  out.impl_->layers.front().is_marker = true;
  out.impl_->layers.front().marker = marker;
  return out;
}

AppError AppError::wrap_marker(LibraryFailure inner, Marker marker) {
  return wrap_marker(from_failure(std::move(inner)), marker);
}

// Callable only on an rvalue because it moves the error out; the caller must use the returned one.
AppError AppError::with_context(std::string text) && { return wrap(std::move(*this), std::move(text)); }

// Searches all layers, so a marker is still found after more context is wrapped around it. The
// marker field counts only where is_marker is set.
bool AppError::has_marker(Marker marker) const {
  if (!impl_) return false;
  for (const Layer& layer : impl_->layers) {
    if (layer.is_marker && layer.marker == marker) return true;
  }
  return false;
}

const std::string& AppError::text() const {
  // Static because the function returns a reference, which must outlive the call even when there
  // is no Impl.
  static const std::string kEmpty;
  return impl_ ? impl_->layers.front().text : kEmpty;
}

std::vector<std::string> AppError::causes() const {
  std::vector<std::string> out;
  if (!impl_) return out;
  for (std::size_t i = 1; i < impl_->layers.size(); ++i) out.push_back(impl_->layers[i].text);
  return out;
}

std::string AppError::report() const {
  std::string out = text();
  if (!impl_) return out;
  const auto& layers = impl_->layers;
  if (layers.size() > 1) {
    // A single cause is indented by four spaces without a number. With more, numbering starts at 0
    // in a five-wide column: layers a, b, c print b as "    0: b" and c as "    1: c".
    const bool numbered = layers.size() > 2;
    out += "\n\nCaused by:";
    for (std::size_t i = 1; i < layers.size(); ++i) {
      out += '\n';
      out += numbered ? fmt::format("{:>5}: ", i - 1) : std::string(4, ' ');
      // Matches the width of the prefix, 7 for the number and ": " or 4 for plain spaces, so later
      // lines of a cause align with its first.
      const std::string continuation = "\n" + std::string(numbered ? 7 : 4, ' ');
      for (char c : layers[i].text) {
        if (c == '\n') {
          out += continuation;
        } else {
          out += c;
        }
      }
    }
  }
  if (!impl_->backtrace.empty()) {
    // Trims a copy, leaving the stored listing as it was. The cast to unsigned char is needed
    // because isspace is undefined for negative char values.
    std::string listing = impl_->backtrace;
    while (!listing.empty() && std::isspace(static_cast<unsigned char>(listing.back()))) listing.pop_back();
    out += "\n\nStack backtrace:\n";
    out += listing;
  }
  return out;
}

// Replaces any earlier listing, and does nothing on a moved-from error. wrap() moves the Impl
// along, so the listing survives added context.
void AppError::set_backtrace(std::string listing) {
  if (impl_) impl_->backtrace = std::move(listing);
}

// The backtrace is left out, so errors with the same layers are equal wherever they arose. A
// moved-from error equals only another such error, not one whose text is empty.
bool operator==(const AppError& a, const AppError& b) {
  if (!a.impl_ || !b.impl_) return !a.impl_ && !b.impl_;
  if (a.impl_->layers.size() != b.impl_->layers.size()) return false;
  for (std::size_t i = 0; i < a.impl_->layers.size(); ++i) {
    const auto& x = a.impl_->layers[i];
    const auto& y = b.impl_->layers[i];
    if (x.text != y.text || x.is_marker != y.is_marker || (x.is_marker && x.marker != y.marker)) return false;
  }
  return true;
}

LibraryFailure os_failure(int err) {
  char buf[256];
  // The text may lie outside buf, so only the returned pointer is read.
  const char* msg = ::strerror_r(err, buf, sizeof buf);  // GNU form: returns the text
  return LibraryFailure{fmt::format("{} (os error {})", msg, err), {}};
}

AppError sys_error(std::string_view call, std::string_view path, int err) {
  // Without a path the text is the call alone, with no trailing space, and the advice on full file
  // systems is skipped. Otherwise "open" on "/x" with ENOENT reads "open /x", with the system's
  // text and "(os error 2)" as its cause.
  if (path.empty()) return AppError::wrap(os_failure(err), std::string(call));
  // A file system with no room left (or a quota reached): what to do with
  // it, as the failure's text alone does not say.
  if (err == ENOSPC || err == EDQUOT) {
    return AppError::wrap(os_failure(err), fmt::format("{} {}: no space is left on the file system holding it; free "
                                                       "space there, then try again",
                                                       call, path));
  }
  return AppError::wrap(os_failure(err), fmt::format("{} {}", call, path));
}

}  // namespace zintu
