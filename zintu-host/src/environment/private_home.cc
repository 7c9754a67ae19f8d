#include "environment/private_home.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "environment/files.h"
#include "zintu/os/atomic_file.h"
#include "zintu/os/base64.h"
#include "zintu/os/change_watch.h"
#include "zintu/os/io.h"
#include "zintu/os/unique_fd.h"
#include "zintu/os/utf8.h"
#include "zintu/provider_start/helper.h"

namespace zintu::environment {
namespace {

// The empty file of which each confined run's certificate place is a name.
constexpr std::string_view kEmptyPlaceholderFile = "empty-mount-point";

// The usual places of the machine's certificate bundle and directory, in the
// order distributions use them.
constexpr const char* kSystemBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/ca-bundle.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/pki/tls/cacert.pem", "/etc/ssl/cert.pem"};
constexpr const char* kSystemDirectories[] = {"/etc/ssl/certs", "/etc/pki/tls/certs", "/etc/pki/ca-trust/source/anchors"};
constexpr std::size_t kCertificateSourceLimit = 64u << 20;

// The DER form of every certificate of one file, PEM blocks or a single DER
// certificate, that is not in `seen` yet; nothing for a file that holds
// neither. A PEM certificate already seen is recognised by its bytes, without
// decoding it again: a system directory repeats the whole bundle.
std::vector<std::string> certificates_of_file(const std::string& path, const std::set<std::string>& seen) {
  std::vector<std::string> out;
  UniqueFd fd(os::retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }));
  if (!fd.valid()) return out;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return out;
  auto bytes = os::read_bounded(fd.get(), kCertificateSourceLimit);
  if (!bytes || bytes->size() > kCertificateSourceLimit) return out;
  // False when `der` does not begin with a certificate.
  const auto add_der = [&out](const unsigned char* der, long length) {
    X509* cert = d2i_X509(nullptr, &der, length);
    if (cert == nullptr) return false;
    unsigned char* encoded = nullptr;
    const int size = i2d_X509(cert, &encoded);
    if (size > 0) out.emplace_back(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(size));
    OPENSSL_free(encoded);
    X509_free(cert);
    return true;
  };
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(bytes->data(), static_cast<int>(bytes->size())),
                                                BIO_free);
  if (!bio) return out;
  // The blocks a certificate reader takes, in order, until one does not hold
  // a certificate; blocks of other kinds are passed over.
  bool any_pem = false;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) break;
    const std::string_view kind = name;
    const bool plain = kind == PEM_STRING_X509 || kind == PEM_STRING_X509_OLD;
    const bool certificate = plain || kind == PEM_STRING_X509_TRUSTED;
    bool go_on = true;
    if (certificate) {
      any_pem = true;
      const std::string der(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
      const bool known = plain && header[0] == '\0' && seen.contains(der);
      go_on = known || (header[0] == '\0' && add_der(data, length));
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!go_on) break;
  }
  ERR_clear_error();
  if (!any_pem) (void)add_der(reinterpret_cast<const unsigned char*>(bytes->data()), static_cast<long>(bytes->size()));
  return out;
}

// Where the machine's trusted certificates are read from: SSL_CERT_FILE and
// SSL_CERT_DIR when either is set, else the first readable system bundle
// and the first system directory (either may be empty: none found).
struct CertificateChoice {
  bool from_environment = false;
  std::string file;
  std::string directory;
  friend bool operator==(const CertificateChoice&, const CertificateChoice&) = default;
};

CertificateChoice certificate_choice() {
  CertificateChoice choice;
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  if (file != nullptr || dir != nullptr) {
    choice.from_environment = true;
    if (file != nullptr) choice.file = file;
    if (dir != nullptr) choice.directory = dir;
    return choice;
  }
  for (const char* bundle : kSystemBundles) {
    if (::access(bundle, R_OK) == 0) {
      choice.file = bundle;
      break;
    }
  }
  for (const char* directory : kSystemDirectories) {
    struct stat st {};
    if (::stat(directory, &st) == 0 && S_ISDIR(st.st_mode)) {
      choice.directory = directory;
      break;
    }
  }
  return choice;
}

// The files the certificates are read from, in load order: the chosen file,
// then the files of the chosen directory by name.
std::vector<std::string> certificate_sources(const CertificateChoice& choice) {
  std::vector<std::string> files;
  if (!choice.file.empty()) files.push_back(choice.file);
  if (choice.directory.empty()) return files;
  const auto close_listing = [](DIR* dir) { ::closedir(dir); };
  std::unique_ptr<DIR, decltype(close_listing)> listing(::opendir(choice.directory.c_str()), close_listing);
  if (!listing) return files;
  const std::size_t first = files.size();
  const std::string prefix = choice.directory.ends_with('/') ? choice.directory : choice.directory + "/";
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    files.push_back(prefix + std::string(name));
  }
  std::sort(files.begin() + static_cast<std::ptrdiff_t>(first), files.end());
  return files;
}

// Tells whether the certificate sources may have changed since they were
// watched. Each file is watched through its links, on the file itself: a
// write, truncation, change of mode or owner, or its replacement (the old
// file loses a link) is reported through whichever path it was changed;
// the chosen directory's watch reports entries added, removed or renamed
// (links retargeted included). Folders above are not watched: the chosen
// directory and every folder that holds a file read are looked up again by
// path at each check, so a folder replaced or a link on the way retargeted
// shows as another folder. Any report, a lost report (queue overflow) or a
// watch that could not be set counts as a change.
class CertificateWatch {
 public:
  //! Watches the chosen directory; call before listing it.
  bool watch_directory(const CertificateChoice& choice) {
    watch_ = os::ChangeWatch();
    folder_lost_ = false;
    folders_.clear();
    if (watch_.armed() && !choice.directory.empty()) {
      (void)(watch_.add(choice.directory, IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                              IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) &&
             keep_folder(choice.directory));
    }
    return armed();
  }
  //! Watches `sources` and the folders they lie in; call before reading them.
  bool watch_files(const std::vector<std::string>& sources) {
    for (const std::string& path : sources) {
      if (!armed()) break;
      struct stat st {};
      // What cannot be reached is left out of the load as well; an entry
      // that appears later is seen by the directory's watch.
      if (::stat(path.c_str(), &st) != 0) continue;
      if (!watch_.add(path, os::ChangeWatch::kFileEvents)) break;
      std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), std::free);
      if (!real) {
        folder_lost_ = true;
        break;
      }
      const std::string_view resolved = real.get();
      const std::size_t slash = resolved.rfind('/');
      if (!keep_folder(std::string(slash == 0 ? "/" : resolved.substr(0, slash)))) break;
    }
    return armed();
  }
  //! True when nothing was reported and every kept folder is still the one
  //! its path leads to.
  bool unchanged() {
    if (!armed() || !watch_.quiet()) return false;
    for (const auto& [path, id] : folders_) {
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0 || std::pair(st.st_dev, st.st_ino) != id) return false;
    }
    return true;
  }

 private:
  bool armed() const { return watch_.armed() && !folder_lost_; }
  bool keep_folder(const std::string& path) {
    if (folders_.contains(path)) return true;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      folder_lost_ = true;
      return false;
    }
    folders_.emplace(path, std::pair(st.st_dev, st.st_ino));
    return true;
  }

  os::ChangeWatch watch_;
  //! A folder that could not be looked up: the watch cannot tell.
  bool folder_lost_ = false;
  std::map<std::string, std::pair<dev_t, ino_t>> folders_;
};

// What identifies the content of `sources`: each file's path and, through
// links, its device, inode, size and change times. A file written, replaced,
// added or removed changes it.
std::string certificate_sources_key(const std::vector<std::string>& sources) {
  std::string key;
  key.reserve(sources.size() * 96);
  const auto append = [&key](const auto& field) { key.append(reinterpret_cast<const char*>(&field), sizeof field); };
  for (const std::string& path : sources) {
    struct stat st {};
    key += path;
    key.push_back('\0');
    if (::stat(path.c_str(), &st) == 0) {
      append(st.st_dev);
      append(st.st_ino);
      append(st.st_size);
      append(st.st_mtim.tv_sec);
      append(st.st_mtim.tv_nsec);
      append(st.st_ctim.tv_sec);
      append(st.st_ctim.tv_nsec);
    }
    key.push_back('\0');
  }
  return key;
}

// The machine's trusted certificates in load order, each once.
std::vector<std::string> load_trusted_certificates(const std::vector<std::string>& sources) {
  std::vector<std::string> unique;
  // A system directory repeats the bundle (and names each certificate twice,
  // by its name and by its hash): a file reached once already is not read again.
  std::set<std::string> seen;
  std::set<std::pair<dev_t, ino_t>> read;
  for (const std::string& file : sources) {
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && !read.emplace(st.st_dev, st.st_ino).second) continue;
    for (std::string& der : certificates_of_file(file, seen)) {
      if (seen.insert(der).second) unique.push_back(std::move(der));
    }
  }
  return unique;
}

[[nodiscard]] std::expected<std::string, AppError> utf8_path(const std::filesystem::path& path, std::string_view message) {
  if (!os::is_valid_utf8(path.native())) return fail(message);
  return path.native();
}

void set_process_variable(terminal::ProcessCommand& command, std::string_view name, std::string_view value) {
  const std::string prefix = std::string(name) + "=";
  std::string entry = prefix + std::string(value);
  const auto at = std::find_if(command.envp.begin(), command.envp.end(),
                               [&](const std::string& e) { return e.substr(0, e.find('=')) >= name; });
  if (at != command.envp.end() && at->starts_with(prefix)) {
    *at = std::move(entry);
  } else {
    command.envp.insert(at, std::move(entry));
  }
}

}  // namespace

[[nodiscard]] std::expected<TerminalCommand, AppError> desktop_shell_command(const std::filesystem::path& folder,
                                                               const std::filesystem::path& data_dir,
                                                               const Uuid& desktop) {
  auto canonical = canonical_path(folder);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  const std::filesystem::path tmp = *canonical / ".tmp";
  std::error_code ec;
  std::filesystem::create_directories(tmp, ec);
  if (ec) return std::unexpected(os_error(ec.value()));

  auto home = utf8_path(*canonical, "Private HOME is not UTF-8");
  if (!home) return std::unexpected(std::move(home.error()));
  auto tmpdir = utf8_path(tmp, "Private temporary directory is not UTF-8");
  if (!tmpdir) return std::unexpected(std::move(tmpdir.error()));
  TerminalCommand command;
  command.program = kDesktopShell;
  command.args = {"-f"};
  command.cwd = *home;
  command.grant = terminal::ConfinementGrant{{}, {*home}, true};
  // A shell with job control: Ctrl+C, Ctrl+Z and Ctrl+\ stop its foreground
  // command, not the shell.
  command.grant->controlling_terminal = true;
  command.env = {{"HOME", *home},
                 {"PS1", std::string(kDesktopShellPrompt)},
                 {"SHELL", std::string(kDesktopShell)},
                 {"TMPDIR", std::move(*tmpdir)}};

  auto profile = open_desktop_profile(data_dir, desktop);
  if (!profile) return std::unexpected(std::move(profile.error()));
  if (auto prepared = prepare_desktop_shell(*profile, command); !prepared) {
    return std::unexpected(std::move(prepared.error()));
  }
  return command;
}

namespace {

// The machine's trusted certificates as one text, "The operating system did
// not provide trusted TLS certificates" when there are none. Reading and
// decoding the machine's few hundred certificate files took most of a run's
// start; their text is kept until one of them changes, and while their
// watch has reported nothing, none has.
[[nodiscard]] std::expected<std::shared_ptr<const std::string>, AppError> trusted_certificates_text() {
  static std::mutex cache_mu;
  static CertificateChoice cached_choice;
  static CertificateWatch watch;
  static std::string cached_key;
  static std::shared_ptr<const std::string> cached_text;
  const CertificateChoice choice = certificate_choice();
  std::shared_ptr<const std::string> text;
  {
    // Held while loading, so that runs starting together load them once.
    std::lock_guard lock(cache_mu);
    if (!cached_text || choice != cached_choice || !watch.unchanged()) {
      // Watched before they are looked at: a change from here on is reported.
      const bool watched = watch.watch_directory(choice);
      const std::vector<std::string> sources = certificate_sources(choice);
      (void)(watched && watch.watch_files(sources));
      std::string key = certificate_sources_key(sources);
      if (!cached_text || cached_key != key) {
        cached_text =
            std::make_shared<const std::string>(os::pem_certificate_bundle(load_trusted_certificates(sources)));
        cached_key = std::move(key);
      }
      cached_choice = choice;
    }
    text = cached_text;
  }
  if (text->empty()) return fail("The operating system did not provide trusted TLS certificates");
  return text;
}

// The host's one copy of `text` in `folder`, written again when the text is
// another than the one last written there or the file is gone. It is
// replaced whole (a run that shows the old one keeps it), and never flushed:
// the host writes it again after every start.
[[nodiscard]] std::expected<std::filesystem::path, AppError> shared_certificates_file(
    const std::filesystem::path& folder, const std::shared_ptr<const std::string>& text) {
  static std::mutex written_mu;
  static std::shared_ptr<const std::string> written_text;  // guarded by written_mu
  static std::filesystem::path written_path;              // guarded by written_mu
  const std::filesystem::path target = folder / kTrustedCertificatesFile;
  std::lock_guard lock(written_mu);
  struct stat st {};
  if (written_text == text && written_path == target && ::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    return target;
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error(errno));
  os::AtomicWrite how{os::dot_tmp_name, 0644};
  how.sync_folder = false;
  if (auto written = os::write_file_atomically(target, *text, how); !written) {
    return std::unexpected(os_error(written.error().code));
  }
  written_text = text;
  written_path = target;
  return target;
}

// Whether `target` is now a new name of the empty file the confined runs'
// certificate places share, made in `folder` when missing. Nothing writes it:
// inside a sandbox the shared certificates are mounted over each of its names,
// and outside one only the host reaches the folder. False when it cannot be
// (the file is not empty, a file system without links, the place is taken):
// the caller then makes a file of the run's own.
bool link_empty_placeholder(const std::filesystem::path& folder, const std::filesystem::path& target) {
  const std::filesystem::path placeholder = folder / kEmptyPlaceholderFile;
  struct stat st {};
  if (::lstat(placeholder.c_str(), &st) != 0) {
    if (errno != ENOENT) return false;
    UniqueFd made(os::retry_eintr(
        [&] { return ::open(placeholder.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644); }));
    if (!made.valid() || ::fstat(made.get(), &st) != 0) return false;
  }
  if (!S_ISREG(st.st_mode) || st.st_size != 0) return false;
  return ::linkat(AT_FDCWD, placeholder.c_str(), AT_FDCWD, target.c_str(), 0) == 0;
}

}  // namespace

[[nodiscard]] std::expected<std::filesystem::path, AppError> write_trusted_certificates(const std::filesystem::path& directory) {
  const std::filesystem::path target = directory / kTrustedCertificatesFile;
  auto text = trusted_certificates_text();
  if (!text) return std::unexpected(std::move(text.error()));
  UniqueFd fd(os::retry_eintr(
      [&] { return ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666); }));
  if (!fd.valid()) return std::unexpected(os_error(errno));
  if (auto written = os::write_all(fd.get(), **text); !written) return std::unexpected(os_error(written.error()));
  return target;
}

[[nodiscard]] std::expected<std::filesystem::path, AppError> place_trusted_certificates(
    const std::filesystem::path& directory, const std::filesystem::path& shared_folder,
    std::optional<terminal::ConfinementGrant>& grant) {
  if (!grant) return write_trusted_certificates(directory);
  auto text = trusted_certificates_text();
  if (!text) return std::unexpected(std::move(text.error()));
  auto shared = shared_certificates_file(shared_folder, *text);
  if (!shared) return std::unexpected(std::move(shared.error()));
  // The place the shared file is shown at, empty outside the sandbox: a
  // name of the shared folder's one empty file where it can be, so that a
  // run's start and end allocate and free no file of their own for it.
  const std::filesystem::path target = directory / kTrustedCertificatesFile;
  if (!link_empty_placeholder(shared_folder, target)) {
    UniqueFd fd(
        os::retry_eintr([&] { return ::open(target.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666); }));
    if (!fd.valid()) return std::unexpected(os_error(errno));
  }
  grant->read_only_files.push_back(terminal::ReadOnlyFile{shared->native(), target.native()});
  return target;
}

providers::LaunchResult<terminal::ProcessCommand> prepare_provider_environment(const ProviderCommandPreparer& preparer,
                                                                              const terminal::CommandSpec& spec) {
  terminal::CommandSpec command = spec;
  if (preparer.private_home) {
    if (!os::is_valid_utf8(preparer.private_home->native())) {
      return std::unexpected(providers::LaunchError::io_other("Private provider HOME is not UTF-8"));
    }
    command.env["HOME"] = preparer.private_home->native();
  }
  if (preparer.profile) {
    if (auto prepared = prepare_desktop_command(*preparer.profile, command); !prepared) {
      return std::unexpected(providers::LaunchError::io_other(prepared.error().text()));
    }
  }
  auto process = providers::prepare_provider_command(command);
  if (!process) return process;
  // Last, so that neither the desktop's variables nor the caller change them.
  for (std::string_view name : kCertificateVariables) set_process_variable(*process, name, preparer.certificates);
  return process;
}

}  // namespace zintu::environment
