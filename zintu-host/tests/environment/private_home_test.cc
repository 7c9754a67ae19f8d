// The desktop shell command, the trusted certificates file from real
// certificate sources, and the provider process preparation.
#include "environment/private_home.h"

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "test_support.h"

namespace zintu::environment::private_home_test {
namespace {

namespace fs = std::filesystem;
using host::testing::read_file;
using test_support::EnvVar;
using host::testing::TempDir;
using host::testing::write_file;

// Supplies real certificates to the tests that need them. Those tests skip themselves on a machine
// without this file.
constexpr const char* kMachineBundle = "/etc/ssl/certs/ca-certificates.crt";

Uuid private_home_desktop() { return Uuid::parse("b0b0b0b0-1111-4222-8333-444455556666").value(); }

// The first `count` PEM blocks of a bundle, each with its own line ends.
std::vector<std::string> first_pem_blocks(const std::string& text, std::size_t count) {
  // May hold fewer blocks than asked for when the text runs out, which is why the callers check
  // the size before using an index.
  std::vector<std::string> blocks;
  std::size_t at = 0;
  while (blocks.size() < count) {
    const std::size_t begin = text.find("-----BEGIN CERTIFICATE-----", at);
    // The marker includes the line break, so a last block without one is not counted. When no
    // block begins, the search starts past the end and also finds nothing.
    const std::size_t end = text.find("-----END CERTIFICATE-----\n", begin);
    if (begin == std::string::npos || end == std::string::npos) break;
    // 26 is the length of the end marker, 25 visible characters and the line break, so the block
    // keeps its final line end and the next search starts right after it.
    at = end + 26;
    blocks.push_back(text.substr(begin, at - begin));
  }
  return blocks;
}

// The blocks come from a file with bare line feeds, while the written certificates use CRLF. Pass
// only text with bare line feeds: an existing CRLF would gain a second carriage return.
std::string with_crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

class PrivateHomeTest : public ::testing::Test {
 protected:
  // The data directory is a child of the temporary one, so the work folders and certificate files
  // the tests put beside it stay out of it.
  void SetUp() override {
    data_ = tmp_.path() / "data";
    fs::create_directory(data_);
  }
  TempDir tmp_;
  fs::path data_;
};

TEST_F(PrivateHomeTest, TheShellCommandUsesTheResolvedFolderAndTheProfile) {
  const fs::path real = tmp_.path() / "work";
  // The `.tmp` folder exists beforehand with a file in it, so the check at the end can show that
  // it is reused and not emptied.
  fs::create_directories(real / ".tmp");
  write_file(real / ".tmp" / "kept", "x");
  fs::create_directory_symlink(real, tmp_.path() / "link");

  // The folder is given through the link, yet the working directory, the write root and TMPDIR
  // below must all name the real folder.
  auto command = desktop_shell_command(tmp_.path() / "link", data_, private_home_desktop());
  ASSERT_TRUE(command) << command.error().report();
  const fs::path home = data_ / "desktop-profiles" / private_home_desktop().to_string() / "home";
  EXPECT_EQ(command->program, "/bin/zsh");
  // The outer shell skips the user's startup files, sets the umask and is then replaced by the
  // interactive one, which inherits the umask and leaves no extra process. The inner shell has -d
  // but not -f: it skips the global startup files and still reads the profile's own.
  EXPECT_EQ(command->args, (std::vector<std::string>{"-f", "-c", "umask 077; exec /bin/zsh -d -i -o HIST_FCNTL_LOCK"}));
  EXPECT_EQ(command->cwd, real.native());
  ASSERT_TRUE(command->grant);
  EXPECT_TRUE(command->grant->allow_network);
  // An exact list in a fixed order: the work folder and the profile home. Another writable root,
  // even a harmless one, fails here. TMPDIR lies inside the first root and so needs none of its
  // own.
  EXPECT_EQ(command->grant->write_roots, (std::vector<std::string>{real.native(), home.native()}));
  EXPECT_EQ(command->env.at("TMPDIR"), (real / ".tmp").native());
  EXPECT_EQ(command->env.at("HOME"), home.native());
  EXPECT_EQ(command->env.at("SHELL"), "/bin/zsh");
  EXPECT_EQ(command->env.at("PS1"), "%F{cyan}%1~%f %F{green}>%f ");
  // The length includes the space that ends the prompt, which is easy to lose in an edit.
  EXPECT_EQ(command->env.at("PS1").size(), 27u);
  EXPECT_EQ(read_file(real / ".tmp" / "kept"), "x");

  // A `.tmp` that is a regular file.
  const fs::path other = tmp_.path() / "other";
  fs::create_directory(other);
  write_file(other / ".tmp", "");
  // The path `.tmp` is taken by a regular file, so the command is refused with the system's own
  // error, and the file is not replaced by a folder.
  auto refused = desktop_shell_command(other, data_, private_home_desktop());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Not a directory (os error 20)");
}

TEST_F(PrivateHomeTest, CertificatesComeFromTheNamedSourcesInOrder) {
  if (!fs::exists(kMachineBundle)) GTEST_SKIP() << "no machine certificate bundle";
  const std::vector<std::string> blocks = first_pem_blocks(read_file(kMachineBundle), 3);
  ASSERT_EQ(blocks.size(), 3u);
  const fs::path bundle = tmp_.path() / "three.pem";
  // Text before and between the blocks is allowed in a source and must not reach the written file.
  write_file(bundle, "leading text\n" + blocks[0] + blocks[1] + "between\n" + blocks[2]);
  EnvVar file("SSL_CERT_FILE", bundle.c_str());
  // No folder is named, so the three blocks of the bundle are all that is expected.
  EnvVar dir("SSL_CERT_DIR", nullptr);
  auto written = write_trusted_certificates(tmp_.path());
  ASSERT_TRUE(written) << written.error().report();
  EXPECT_EQ(*written, tmp_.path() / "trusted-certificates.pem");
  const std::string text = read_file(*written);
  EXPECT_EQ(text, with_crlf(blocks[0] + blocks[1] + blocks[2]));
  std::size_t start = 0;
  // Walks the output line by line. Each line must end in CRLF and hold at most 64 characters, the
  // line width of PEM.
  while (start < text.size()) {
    const std::size_t end = text.find("\r\n", start);
    // Must stop the test: with no line end found, the step below would wrap around to position 1
    // and the loop would start over without end.
    ASSERT_NE(end, std::string::npos);
    EXPECT_LE(end - start, 64u);
    start = end + 2;
  }
}

TEST_F(PrivateHomeTest, ChangedCertificateSourcesAreReadAgain) {
  if (!fs::exists(kMachineBundle)) GTEST_SKIP() << "no machine certificate bundle";
  const std::vector<std::string> blocks = first_pem_blocks(read_file(kMachineBundle), 3);
  ASSERT_EQ(blocks.size(), 3u);
  const fs::path bundle = tmp_.path() / "bundle.pem";
  const fs::path dir = tmp_.path() / "more";
  fs::create_directory(dir);
  // The bundle does not exist yet when its path is set; it only has to be there when the
  // certificates are written.
  EnvVar file("SSL_CERT_FILE", bundle.c_str());
  EnvVar directory("SSL_CERT_DIR", dir.c_str());
  // Each call goes through the whole write again and returns the file's text. On failure it
  // records the error and returns an empty string, which no comparison below accepts.
  const auto written = [&] {
    auto path = write_trusted_certificates(tmp_.path());
    EXPECT_TRUE(path) << path.error().report();
    return path ? read_file(*path) : std::string();
  };
  write_file(bundle, blocks[0]);
  EXPECT_EQ(written(), with_crlf(blocks[0]));
  // The second call, with nothing changed in between, must give the same text as the first.
  EXPECT_EQ(written(), with_crlf(blocks[0]));
  // The file rewritten, a file added to the folder, the folder's file replaced.
  write_file(bundle, blocks[1]);
  EXPECT_EQ(written(), with_crlf(blocks[1]));
  write_file(dir / "a.pem", blocks[2]);
  // The bundle's certificates come first and the folder's follow.
  EXPECT_EQ(written(), with_crlf(blocks[1] + blocks[2]));
  write_file(dir / "b.pem", blocks[0]);
  // The rename puts another file under the name a.pem, and b.pem is gone again. The folder ends
  // with the same names as before, so a comparison of names alone would miss the change.
  fs::rename(dir / "b.pem", dir / "a.pem");
  EXPECT_EQ(written(), with_crlf(blocks[1] + blocks[0]));
  // A link in the folder to a file elsewhere: the file changed through its
  // own path, then the folder holding it replaced, then the link retargeted.
  const fs::path outside = tmp_.path() / "outside";
  fs::create_directory(outside);
  write_file(outside / "c.pem", blocks[2]);
  fs::create_symlink(outside / "c.pem", dir / "c.pem");
  EXPECT_EQ(written(), with_crlf(blocks[1] + blocks[0] + blocks[2]));
  EXPECT_EQ(written(), with_crlf(blocks[1] + blocks[0] + blocks[2]));
  // Neither the folder nor the link in it is touched here; only the file the link leads to
  // changes.
  write_file(outside / "c.pem", blocks[1]);
  // The linked file now repeats the bundle's certificate, so it adds nothing and two blocks
  // remain.
  EXPECT_EQ(written(), with_crlf(blocks[1] + blocks[0]));
  // The link keeps its text, but the path in it now leads through a new folder to a new file,
  // whose third certificate must appear again.
  fs::rename(outside, tmp_.path() / "outside-old");
  fs::create_directory(outside);
  write_file(outside / "c.pem", blocks[2]);
  EXPECT_EQ(written(), with_crlf(blocks[1] + blocks[0] + blocks[2]));
  write_file(tmp_.path() / "d.pem", blocks[1]);
  fs::remove(dir / "c.pem");
  fs::create_symlink(tmp_.path() / "d.pem", dir / "c.pem");
  // The new target repeats the bundle's certificate again. Had the old target still been used,
  // blocks[2] would still be at the end.
  EXPECT_EQ(written(), with_crlf(blocks[1] + blocks[0]));
}

// A folder repeating the bundle, each certificate by its name and a hash
// link, adds only the certificates that are new, in load order.
TEST_F(PrivateHomeTest, AFolderRepeatingTheBundleAddsOnlyWhatIsNew) {
  if (!fs::exists(kMachineBundle)) GTEST_SKIP() << "no machine certificate bundle";
  const std::vector<std::string> blocks = first_pem_blocks(read_file(kMachineBundle), 4);
  ASSERT_EQ(blocks.size(), 4u);
  const fs::path bundle = tmp_.path() / "bundle.pem";
  const fs::path dir = tmp_.path() / "certs";
  fs::create_directory(dir);
  write_file(bundle, blocks[0] + blocks[1]);
  write_file(dir / "a.pem", blocks[1] + "text between\n" + blocks[2]);
  // A second name for a.pem, in the form of a hash link. Reading the same certificates through
  // both names must not write them twice.
  fs::create_symlink(dir / "a.pem", dir / "0a1b2c3d.0");
  // Leads back to the bundle itself, so everything found through it is already known.
  fs::create_symlink(bundle, dir / "bundle-link.pem");
  write_file(dir / "b.pem", blocks[0] + blocks[3]);
  EnvVar file("SSL_CERT_FILE", bundle.c_str());
  EnvVar directory("SSL_CERT_DIR", dir.c_str());
  auto written = write_trusted_certificates(tmp_.path());
  ASSERT_TRUE(written) << written.error().report();
  // The bundle gives blocks 0 and 1. In the folder, a.pem repeats 1 and adds 2, and b.pem repeats
  // 0 and adds 3, so four blocks are written out of the many read.
  EXPECT_EQ(read_file(*written), with_crlf(blocks[0] + blocks[1] + blocks[2] + blocks[3]));
}

// Confined runs share one file the host writes once per change of the
// certificates, each shown it read-only at its own path; an unconfined run
// gets its own copy and no change to share.
TEST_F(PrivateHomeTest, ConfinedRunsShareOneCertificatesFileWrittenAgainOnlyWhenTheyChange) {
  if (!fs::exists(kMachineBundle)) GTEST_SKIP() << "no machine certificate bundle";
  const std::vector<std::string> blocks = first_pem_blocks(read_file(kMachineBundle), 2);
  ASSERT_EQ(blocks.size(), 2u);
  const fs::path bundle = tmp_.path() / "bundle.pem";
  write_file(bundle, blocks[0]);
  EnvVar file("SSL_CERT_FILE", bundle.c_str());
  EnvVar dir("SSL_CERT_DIR", nullptr);
  const fs::path shared_folder = data_ / "run-certificates";
  const fs::path shared = shared_folder / "trusted-certificates.pem";
  // Takes the grant by value and returns it as the call left it, so a test can see what was added.
  // A missing grant stands for an unconfined run. In both cases the path answered is the one in
  // the run's own folder.
  const auto place = [&](const std::string& run, std::optional<terminal::ConfinementGrant> grant) {
    fs::create_directories(tmp_.path() / run);
    auto placed = place_trusted_certificates(tmp_.path() / run, shared_folder, grant);
    EXPECT_TRUE(placed) << placed.error().report();
    if (placed) { EXPECT_EQ(*placed, tmp_.path() / run / "trusted-certificates.pem"); }
    return grant;
  };
  // Two paths with the same number are names of one file. A failed stat gives 0, so the number
  // says something only about a file that exists.
  const auto inode = [](const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };

  const auto first = place("one", terminal::ConfinementGrant{});
  ASSERT_TRUE(first);
  // The grant pairs the shared file with the path at which the run sees it. The file at that path
  // stays empty on disk, as checked below, and the certificates are reached only through this
  // pair.
  EXPECT_EQ(first->read_only_files, (std::vector<terminal::ReadOnlyFile>{
                                        {shared.native(), (tmp_.path() / "one/trusted-certificates.pem").native()}}));
  EXPECT_EQ(read_file(shared), with_crlf(blocks[0]));
  EXPECT_EQ(read_file(tmp_.path() / "one/trusted-certificates.pem"), "");
  struct stat st {};
  ASSERT_EQ(::stat(shared_folder.c_str(), &st), 0);
  // The test never creates this folder, so the mode is the one the call gave it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const ino_t written = inode(shared);
  const auto second = place("two", terminal::ConfinementGrant{});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->read_only_files.at(0).source, shared.native());
  // An unchanged number means the second run did not get a replaced file, so the first run's view
  // stays valid.
  EXPECT_EQ(inode(shared), written);
  // The places are names of one empty file, whatever goes: a run's place
  // removed leaves the other's, and a place already there is kept.
  const fs::path one = tmp_.path() / "one/trusted-certificates.pem";
  const fs::path two = tmp_.path() / "two/trusted-certificates.pem";
  EXPECT_EQ(inode(one), inode(two));
  // The empty file behind the places must not be the shared one, or the certificates themselves
  // would appear in every run's folder.
  EXPECT_NE(inode(one), inode(shared));
  fs::remove(one);
  EXPECT_EQ(read_file(two), "");
  write_file(tmp_.path() / "kept/trusted-certificates.pem", "");
  (void)place("kept", terminal::ConfinementGrant{});
  // The file put there beforehand keeps its own identity and is not swapped for another name of
  // the common empty file.
  EXPECT_NE(inode(tmp_.path() / "kept/trusted-certificates.pem"), inode(two));
  // A run's own empty file once the shared one was written to.
  for (const auto& entry : fs::directory_iterator(shared_folder)) {
    // Reaches the common empty file through its name in the shared folder, leaving the
    // certificates file alone.
    if (entry.path() != shared) write_file(entry.path(), "written");
  }
  (void)place("own", terminal::ConfinementGrant{});
  EXPECT_EQ(read_file(tmp_.path() / "own/trusted-certificates.pem"), "");
  // A place must be empty, so a new run no longer gets a name of the file that was written to but
  // a different, empty one.
  EXPECT_NE(inode(tmp_.path() / "own/trusted-certificates.pem"), inode(two));

  // Changed certificates, and a shared file removed, are written again.
  write_file(bundle, blocks[1]);
  (void)place("three", terminal::ConfinementGrant{});
  EXPECT_EQ(read_file(shared), with_crlf(blocks[1]));
  // The certificates are the same as in the last run, so only the missing file can cause this
  // write.
  fs::remove(shared);
  (void)place("four", terminal::ConfinementGrant{});
  EXPECT_EQ(read_file(shared), with_crlf(blocks[1]));

  // The grant is still missing after the call: nothing is shared with an unconfined run, which
  // finds the real certificates in its own folder.
  EXPECT_FALSE(place("unconfined", std::nullopt));
  EXPECT_EQ(read_file(tmp_.path() / "unconfined/trusted-certificates.pem"), with_crlf(blocks[1]));
  EXPECT_NE(inode(tmp_.path() / "unconfined/trusted-certificates.pem"), inode(shared));
}

TEST_F(PrivateHomeTest, NoCertificateSourceWritesNothing) {
  // Both sources exist and can be read but hold no certificate, so this tests an empty result and
  // not a missing path.
  write_file(tmp_.path() / "empty.pem", "");
  fs::create_directory(tmp_.path() / "empty-dir");
  EnvVar file("SSL_CERT_FILE", (tmp_.path() / "empty.pem").c_str());
  EnvVar dir("SSL_CERT_DIR", (tmp_.path() / "empty-dir").c_str());
  fs::create_directory(tmp_.path() / "run");
  auto written = write_trusted_certificates(tmp_.path() / "run");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "The operating system did not provide trusted TLS certificates");
  // The failure leaves no empty file behind that a later step could take for a valid list.
  EXPECT_FALSE(fs::exists(tmp_.path() / "run" / "trusted-certificates.pem"));
}

TEST_F(PrivateHomeTest, ProviderProcessesAlwaysGetTheCertificateVariables) {
  const fs::path work = tmp_.path() / "work";
  fs::create_directory(work);
  terminal::CommandSpec spec;
  spec.program = "/bin/sh";
  spec.cwd = work.native();
  // SSL_CERT_FILE is already set by the caller, so the checks below show that the prepared value
  // replaces it.
  spec.env = {{"HOME", "/runtime/home"}, {"PATH", "/usr/bin:/bin"}, {"SSL_CERT_FILE", "/caller.pem"}};
  const std::string certificates = (tmp_.path() / "trusted-certificates.pem").native();
  // Entries have the form NAME=value. The equals sign is part of the comparison, so a longer name
  // that starts with the same letters does not match.
  const auto value_of = [](const terminal::ProcessCommand& command, std::string_view name) {
    for (const std::string& entry : command.envp) {
      if (entry.starts_with(std::string(name) + "=")) return entry.substr(name.size() + 1);
    }
    return std::string("(unset)");
  };

  // The fields are the certificates path, the private home and the profile. With the last two
  // absent, HOME stays as the caller set it, but the certificate variables are set all the same.
  auto bare = prepare_provider_environment({certificates, std::nullopt, std::nullopt}, spec);
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(value_of(*bare, "HOME"), "/runtime/home");
  EXPECT_EQ(value_of(*bare, "GIT_CONFIG_GLOBAL"), "(unset)") << "no profile, no preparation";
  for (std::string_view name : {"SSL_CERT_FILE", "NODE_EXTRA_CA_CERTS", "REQUESTS_CA_BUNDLE"}) {
    EXPECT_EQ(value_of(*bare, name), certificates) << name;
  }
  // The entries must come out in sorted order.
  EXPECT_TRUE(std::is_sorted(bare->envp.begin(), bare->envp.end()));

  auto profile = open_desktop_profile(data_, private_home_desktop());
  ASSERT_TRUE(profile) << profile.error().report();
  // The private home and the profile are separate folders: HOME becomes the private one, while the
  // Git configuration comes from the profile's home.
  auto full = prepare_provider_environment({certificates, tmp_.path() / "private", *profile}, spec);
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(value_of(*full, "HOME"), (tmp_.path() / "private").native());
  EXPECT_EQ(value_of(*full, "GIT_CONFIG_GLOBAL"), (profile->home / ".gitconfig").native());
  EXPECT_EQ(value_of(*full, "REQUESTS_CA_BUNDLE"), certificates);

  // The byte FF cannot occur in UTF-8, though a Linux path may contain it. The preparation fails
  // instead of passing on an altered HOME.
  auto bad_home = prepare_provider_environment({certificates, fs::path("/home/\xff"), std::nullopt}, spec);
  ASSERT_FALSE(bad_home);
  EXPECT_EQ(bad_home.error().message(), "io error: Private provider HOME is not UTF-8");
}

}  // namespace
}  // namespace zintu::environment::private_home_test
