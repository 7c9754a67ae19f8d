#pragma once
// The one error value of the core and the host.
//
// An AppError is a chain of layers, outermost first. The outermost layer's
// text is the error's message: the only text a client is ever given (text()).
// Everything beneath it is a cause, shown only by the debug form (report()).
//
// An AppError is a single owned handle: moving it is cheap, the success path
// of a std::expected<T, AppError> builds nothing, and it may be handed to
// another thread. It holds no lock and shares nothing.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zintu {

// A context layer whose text is fixed by its kind, so that callers recognise
// it by kind rather than by comparing texts.
enum class Marker : std::uint8_t {
  ProviderAccount = 1,
};

//! The fixed text of a marker.
std::string_view marker_text(Marker marker);

// A failure reported by a library (SQLite, the JSON reader, the UUID parser,
// the operating system). `text` is the library's own message; `inner` are the
// failure's own causes, outermost first (for example the UTF-8 error inside a
// database failure).
struct LibraryFailure {
  std::string text;
  std::vector<std::string> inner;
};

class [[nodiscard]] AppError {
 public:
  //! An error of one message layer.
  static AppError from_text(std::string text);
  //! An error whose only layer is the library failure (and its inner causes).
  static AppError from_failure(LibraryFailure failure);
  //! A context layer holding `text` over `inner`, which becomes the first cause.
  static AppError wrap(AppError inner, std::string text);
  static AppError wrap(LibraryFailure inner, std::string text);
  //! The same with a marker in place of the text.
  static AppError wrap_marker(AppError inner, Marker marker);
  static AppError wrap_marker(LibraryFailure inner, Marker marker);

  AppError(const AppError& other);
  AppError& operator=(const AppError& other);
  AppError(AppError&&) noexcept = default;
  AppError& operator=(AppError&&) noexcept = default;
  ~AppError();

  //! Adds a context layer on the way up: `wrap(std::move(*this), text)`.
  AppError with_context(std::string text) &&;

  //! Whether a marker of that kind lies among the context layers, the outermost included.
  bool has_marker(Marker marker) const;

  //! The plain form: the outermost layer's text, nothing else.
  const std::string& text() const;
  //! Same as text(); reads naturally at call sites that want "the message".
  const std::string& message() const { return text(); }

  //! The debug form: the message, then "Caused by:" and the causes.
  std::string report() const;

  //! The texts of all layers after the first, in chain order.
  std::vector<std::string> causes() const;

  //! Attaches a call-stack listing, shown by report() under "Stack backtrace:".
  void set_backtrace(std::string listing);

  friend bool operator==(const AppError& a, const AppError& b);

 private:
  struct Layer {
    std::string text;
    bool is_marker = false;
    Marker marker = Marker::ProviderAccount;
  };
  struct Impl {
    std::vector<Layer> layers;  // never empty; outermost first
    std::string backtrace;
  };

  explicit AppError(std::unique_ptr<Impl> impl);
  static AppError over(Layer top, std::vector<Layer> beneath);

  std::unique_ptr<Impl> impl_;
};

//! A failure of the operating system, in the form "{strerror} (os error {n})".
LibraryFailure os_failure(int err);
//! A message over an operating-system failure: "{call} {path}" over os_failure(err);
//! for a file system with no room left (ENOSPC, EDQUOT) the message adds what
//! to do: "{call} {path}: no space is left on the file system holding it; free
//! space there, then try again".
AppError sys_error(std::string_view call, std::string_view path, int err);

//! The refusal of an operation that answers with std::expected<…, AppError>:
//! one message, no context above it.
inline std::unexpected<AppError> fail(std::string_view message) {
  return std::unexpected(AppError::from_text(std::string(message)));
}

}  // namespace zintu
