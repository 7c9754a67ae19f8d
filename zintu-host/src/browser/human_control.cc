/*
 * Moves a HumanControl between memory and its JSON file, with json_description naming the members.
 * Loading passes the file through checks of type, size, form and window count, and returns a state
 * only when all of them hold. Saving applies the same count limit before it writes, so that it
 * does not leave a file that loading would refuse for its count.
 */
#include "browser/human_control.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "zintu/json/message.h"
#include "zintu/os/atomic_file.h"
#include "zintu/os/io.h"

namespace zintu::browser {

const json::Record& json_description(json::Tag<HumanControl>) {
  static constexpr json::Field kFields[] = {
      json::field<&HumanControl::desktop>("desktop"),
      json::field<&HumanControl::windows>("windows"),
  };
  static constexpr json::Record kRecord = json::record("HumanControl", kFields);
  return kRecord;
}

[[nodiscard]] std::expected<HumanControl, AppError> load_human_control(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / kHumanControlFile;
  struct stat st {};
  // lstat looks at the link itself, so even a dangling link is refused below as not regular,
  // instead of passing for a missing file and an empty state.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return HumanControl{};
    return std::unexpected(sys_error("lstat", path.native(), errno));
  }
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kHumanControlFileLimit)) {
    return fail(kInvalidSavedControl);
  }
  // O_NOFOLLOW refuses a link put in place after the lstat, and O_NONBLOCK keeps the open from
  // hanging should the path have become a FIFO.
  UniqueFd fd(os::retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK); }));
  if (!fd.valid()) return std::unexpected(sys_error("open", path.native(), errno));
  // Checked again on what was opened: the file may have been swapped since.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(sys_error("fstat", path.native(), errno));
  if (!S_ISREG(st.st_mode)) return fail(kInvalidSavedControl);
  auto text = os::read_bounded(fd.get(), kHumanControlFileLimit);
  if (!text) return std::unexpected(sys_error("read", path.native(), text.error()));
  // The size is judged on the text actually read, since the file may have grown after the lstat.
  if (text->size() > kHumanControlFileLimit) return fail(kInvalidSavedControl);
  auto control = json::from_message<HumanControl>(*text);
  if (!control) return fail(kInvalidSavedControl);
  if (control->windows.size() > kMaxPausedWindows) return fail(kTooManyPaused);
  return std::move(*control);
}

[[nodiscard]] std::expected<void, AppError> save_human_control(const std::filesystem::path& data_dir, const HumanControl& control) {
  if (control.windows.size() > kMaxPausedWindows) return fail(kTooManyPaused);
  // A new id in each temporary name keeps a leftover of an interrupted save from standing in the
  // way of the next one.
  os::AtomicWrite how{.temporary_name = [] { return ".human-control-" + new_id().to_string() + ".tmp"; },
                      .mode = 0600};
  if (auto written = os::write_file_atomically(data_dir / kHumanControlFile, json::to_json(control), how); !written) {
    return std::unexpected(os::as_app_error(written.error()));
  }
  return {};
}

}  // namespace zintu::browser
