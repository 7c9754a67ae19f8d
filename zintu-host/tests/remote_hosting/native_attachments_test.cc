// Files attached to native panes on a real host: the store's rules, a device
// with control committed as a command, the attachment store on the real
// file system, and provider terminals running sh in real ptys registered as
// panes, into which the stored paths are typed.
#include "remote_hosting/native_attachments.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <utility>

#include "device_session.h"
#include "host_projects/real_host.h"
#include "native_panes/pane_registry.h"
#include "remote_hosting/native_pane_calls.h"
#include "zintu/attachments/block.h"
#include "zintu/os/io.h"
#include "zintu/wire/frame.h"

namespace zintu::remote_hosting::native_attachments_test {

using remote_service::HostHandle;
using remote_service::RemoteState;
namespace {

using commands::Action;
using domain::Principal;
using domain::WindowKind;
using host::testing::eventually;
using host::testing::read_file;

// Puts the kind of error in front of its message, so one string comparison checks both. Any kind
// other than Denied reads as "Failed: ".
std::string outcome(const remote::HandlerResult<std::string>& r) {
  if (r) return "ok";
  return std::string(r.error().kind == remote::HostCallbackError::Kind::Denied ? "Denied: " : "Failed: ") +
         r.error().message;
}

// The received bytes of `contents`, one piece each, sharing one buffer.
std::vector<wire::UploadPiece> pieces(const std::vector<std::pair<std::string, std::string>>& contents) {
  auto buffer = std::make_shared<std::vector<std::uint8_t>>();
  std::vector<wire::UploadPiece> out;
  for (const auto& [name, content] : contents) {
    // The offset is the buffer's size before this content is appended, so the push must come
    // before the insert. For "hello" and "# go" the pieces are offset 0 with length 5 and offset 5
    // with length 4.
    out.push_back({name, buffer, buffer->size(), content.size()});
    buffer->insert(buffer->end(), content.begin(), content.end());
  }
  return out;
}

// Counts the entries in the storage folder below `destination`. A missing folder counts as 0, so a
// check for nothing stored holds whether or not the folder was created.
std::size_t stored_copies(const std::filesystem::path& destination) {
  const std::filesystem::path storage = destination / ".zintu-attachments";
  if (!std::filesystem::exists(storage)) return 0;
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(storage), {}));
}

// Sets up a real host with remote hosting enabled, one device with control of the desktop, and
// that device as the caller. The main agent's chat pane is there from the start; a test that needs
// a terminal calls provider_terminal, which fills terminal_ and live_.
class NativeAttachmentsTest : public host_projects::testing::RealHostTest {
 protected:
  void SetUp() override {
    RealHostTest::SetUp();
    RemoteState& s = remote();
    {
      // The host and the config have separate mutexes; each is released before the other is taken.
      std::lock_guard lock(s.host_mu);
      s.host = HostHandle{host_};
    }
    {
      std::lock_guard lock(s.config_mu);
      s.config.enabled = true;
    }
    device_ = new_id();
    // The grant is committed as the user, like any other change, so tests can later revoke or
    // relink the device in the same way.
    commit(Principal::user(),
           Action{Action::UpsertDevice{.device = domain::Device{
                                           .id = device_, .name = "Tablet",
                                           .grants = {{.desktop = desktop_, .control = true}}}}});
    // The caller carries the stored device's id, so later changes to that device bear on its
    // uploads.
    caller_ = remote::SessionCaller{"Tablet", device_, {}, new_id()};
    open_native_panes(s, caller_);
    const domain::AppState st = state();
    // Relies on the host's state having a Chat window owned by the main agent.
    chat_ = std::find_if(st.windows.begin(), st.windows.end(), [&](const domain::Window& w) {
              return w.kind == WindowKind::Chat && w.owner == main_;
            })->id;
  }
  void TearDown() override {
    // The fixture lets go of its terminals before the base class takes the host down.
    live_.clear();
    RealHostTest::TearDown();
  }
  RemoteState& remote() { return *service_.remote->state; }
  native_panes::NativePanes& panes() { return *service_.native_panes; }

  // A provider terminal of the main agent, sh in `folder`, registered with it.
  std::uint64_t provider_terminal(const std::filesystem::path& folder) {
    // The folder has to exist before the shell is started in it.
    std::filesystem::create_directories(folder);
    const commands::Receipt r = commit(
        Principal::user(), Action{Action::OpenWindow{.desktop = desktop_, .kind = WindowKind::ProviderTerminal,
                                                     .title = "Codex", .placement = {0, 0, 640, 480}, .owner = main_}});
    // The effects queued by opening the window are taken and dropped, because this helper starts
    // the shell and registers the pane itself.
    host_->pending_effects.take();
    // A second call replaces terminal_, so it names the newest terminal, just as live_.back()
    // holds the newest shell.
    terminal_ = r.created.at(0).id();
    auto session = terminal::spawn_terminal_session(terminal::CommandSpec{"/bin/sh", {}, folder.native(), {}, {}}, 10,
                                                    200, terminal::kDefaultColors);
    EXPECT_TRUE(session) << session.error().report();
    live_.push_back(std::make_shared<terminal::TerminalSession>(std::move(*session)));
    // Returns the pane's generation, which uploads and input for this terminal have to name.
    return native_panes::register_terminal_pane(panes(), terminal_, live_.back(), folder.native());
  }
  wire::NativeUploadRequest chat_upload(std::vector<wire::UploadFileInfo> files) {
    // A chat pane is addressed without a generation; only terminal targets carry one.
    return {{desktop_, chat_, main_, std::nullopt}, std::move(files)};
  }
  wire::NativeUploadRequest terminal_upload(std::uint64_t generation, std::vector<wire::UploadFileInfo> files) {
    return {{desktop_, terminal_, main_, generation}, std::move(files)};
  }
  // Files for a chat pane are stored below the host's data directory, one folder per desktop.
  // Files for a terminal go into the terminal's own folder instead.
  std::filesystem::path conversation_folder() const { return host_->data_dir / "attachments" / desktop_.to_string(); }

  Uuid device_;
  remote::SessionCaller caller_;
  Uuid chat_;
  Uuid terminal_;
  // Shared with the pane registry. Tests use these to type into a shell or kill it from outside
  // the delivery.
  std::vector<std::shared_ptr<terminal::TerminalSession>> live_;
};

TEST_F(NativeAttachmentsTest, AChatPaneAnswersTheBlockOfTheStoredFiles) {
  const auto request = chat_upload({{"notes.txt", 5}, {"plan.md", 4}});
  auto block = deliver_attachments(remote(), caller_, request, pieces({{"notes.txt", "hello"}, {"plan.md", "# go"}}));
  ASSERT_TRUE(block) << outcome(block);
  const attachments::SplitMessage split = attachments::split_attachment_block(*block);
  EXPECT_EQ(split.text, "") << "the block alone";
  ASSERT_EQ(split.files.size(), 2u);
  // Rendering the parsed files again gives the same block, so nothing in it was lost by the split.
  EXPECT_EQ(*attachments::append_attachment_block("", split.files), *block);
  EXPECT_EQ(read_file(split.files[0].path), "hello");
  EXPECT_EQ(read_file(split.files[1].path), "# go");
  for (const attachments::Attachment& a : split.files) {
    // Compared in canonical form, because the stored paths have links resolved and the temporary
    // directory may be reached through one.
    EXPECT_TRUE(a.path.starts_with(std::filesystem::canonical(conversation_folder()).native())) << a.path;
    EXPECT_EQ(a.uploaded_by, (attachments::UploadOwner{device_, main_}));
  }
}

TEST_F(NativeAttachmentsTest, AFileShortOfItsAnnouncementStoresNothing) {
  const auto request = chat_upload({{"a.txt", 3}, {"b.txt", 3}});
  // The second file is announced with 3 bytes and arrives with 2. The first one is complete but is
  // not kept either.
  EXPECT_EQ(outcome(deliver_attachments(remote(), caller_, request, pieces({{"a.txt", "one"}, {"b.txt", "tw"}}))),
            "Denied: Attachment bytes do not match the request");
  // Here the second file is missing altogether.
  EXPECT_EQ(outcome(deliver_attachments(remote(), caller_, request, pieces({{"a.txt", "one"}}))),
            "Denied: Attachment bytes do not match the request");
  EXPECT_EQ(outcome(deliver_attachments(remote(), caller_, request, pieces({{"a.txt", "one"}, {"c.txt", "two"}}))),
            "Denied: Attachment bytes do not match the request")
      << "another name";
  EXPECT_EQ(stored_copies(conversation_folder()), 0u);
  // The recipient check comes first.
  EXPECT_EQ(outcome(deliver_attachments(remote(), caller_, chat_upload({{"a.txt", 3}}), pieces({}))),
            "Denied: Attachment bytes do not match the request");
  auto elsewhere = chat_upload({{"a.txt", 3}});
  // Only the agent differs from a valid request and the bytes match, so the refusal can come only
  // from the recipient.
  elsewhere.target.agent = new_id();
  EXPECT_EQ(outcome(deliver_attachments(remote(), caller_, elsewhere, pieces({{"a.txt", "one"}}))),
            "Denied: Attachment recipient changed or is unavailable");
}

TEST_F(NativeAttachmentsTest, ATerminalPaneTypesTheQuotedPathsIntoItsShell) {
  // The folder name holds quotes, a variable, backticks and a semicolon, so the typed paths work
  // only if they are quoted for the shell.
  const std::filesystem::path folder = tmp_.path() / "it's \"odd\" $HOME `x`; a b";
  const std::uint64_t generation = provider_terminal(folder);
  const std::string names[] = {"a b.txt", "c'd.txt"};
  const auto request = terminal_upload(generation, {{names[0], 1}, {names[1], 1}});
  // The shell prints what it is given, one argument a line, into a file.
  ASSERT_TRUE(live_.back()->paste_text("printf '%s\\n'"));
  // The command pasted above has no Enter yet, so the stored paths land as its arguments.
  auto answer = deliver_attachments(remote(), caller_, request, pieces({{names[0], "1"}, {names[1], "2"}}));
  ASSERT_TRUE(answer) << outcome(answer);
  // The paths went into the shell, so the answer carries no block.
  EXPECT_EQ(*answer, "");
  // Completes the command and runs it. The redirect is relative to the shell's folder, so the
  // output lands directly in the temporary directory and outside the upload folder.
  ASSERT_TRUE(live_.back()->paste_text("> ../printed.txt\r"));
  const std::filesystem::path printed = tmp_.path() / "printed.txt";
  // The shell creates the file before printf writes to it, so existence alone would be too early
  // to read.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(printed) && read_file(printed).ends_with("\n"); }));
  const std::string lines = read_file(printed);
  const std::string first = lines.substr(0, lines.find('\n'));
  // Starts after the first newline and leaves out both newlines: for "ab\ncd\n" that is 6 - 2 - 2
  // = 2 characters from index 3, "cd".
  const std::string second = lines.substr(first.size() + 1, lines.size() - first.size() - 2);
  EXPECT_TRUE(first.starts_with(std::filesystem::canonical(folder).native() + "/.zintu-attachments/")) << first;
  EXPECT_EQ(read_file(first), "1");
  EXPECT_EQ(read_file(second), "2");
  EXPECT_EQ(stored_copies(folder), 2u);
}

TEST_F(NativeAttachmentsTest, ATerminalThatClosesOrMovesKeepsTheFiles) {
  const std::filesystem::path folder = tmp_.path() / "work";
  std::uint64_t generation = provider_terminal(folder);
  DeliverySeams closing;
  // Waits for the exit status before returning, so the delivery goes on only when the shell is
  // known to be gone. A failed ASSERT here leaves just the lambda.
  closing.checked_again = [&] {
    live_.back()->kill();
    ASSERT_TRUE(eventually([&] { return live_.back()->terminal_exit_status().has_value(); }));
  };
  EXPECT_EQ(outcome(deliver_attachments(remote(), caller_, terminal_upload(generation, {{"a.txt", 1}}),
                                        pieces({{"a.txt", "1"}}), closing)),
            "Denied: Terminal closed");
  EXPECT_EQ(stored_copies(folder), 1u) << "the stored copy stays";

  // A new terminal in the same folder, so the copy from the first part is still counted below.
  generation = provider_terminal(folder);
  DeliverySeams moving;
  const std::filesystem::path moved = tmp_.path() / "moved";
  std::filesystem::create_directories(moved);
  // Changes the registered folder while the file is being written. The inner block releases the
  // table lock before the write, so the lock is not held during file I/O.
  moving.files.write = [&](int fd, std::string_view bytes) -> std::expected<void, int> {
    {
      auto guard = native_panes::lock_table(panes().terminal_mu);
      panes().terminal_panes.at(terminal_).folder = moved.native();
    }
    return os::write_all(fd, bytes);
  };
  EXPECT_EQ(outcome(deliver_attachments(remote(), caller_, terminal_upload(generation, {{"b.txt", 1}}),
                                        pieces({{"b.txt", "2"}}), moving)),
            "Denied: Terminal folder changed");
  // One copy from the closed terminal and one from this upload. The file stays in the folder where
  // it was started, and nothing follows to the new one.
  EXPECT_EQ(stored_copies(folder), 2u);
  EXPECT_EQ(stored_copies(moved), 0u);

  // A terminal pane without a live terminal takes nothing.
  EXPECT_EQ(outcome(deliver_attachments(remote(), caller_, terminal_upload(generation + 1, {{"c.txt", 1}}),
                                        pieces({{"c.txt", "3"}}))),
            "Denied: Attachment recipient changed or is unavailable");
}

TEST_F(NativeAttachmentsTest, ControlLostWhileWritingRemovesTheCopies) {
  DeliverySeams revoking;
  bool revoked = false;
  revoking.files.write = [&](int fd, std::string_view bytes) -> std::expected<void, int> {
    // The exchange makes the revocation happen on the first write only. The bytes are still
    // written normally, so the refusal comes from a check made after writing began.
    if (!std::exchange(revoked, true)) commit(Principal::user(), Action{Action::RevokeDevice{device_}});
    return os::write_all(fd, bytes);
  };
  auto refused = deliver_attachments(remote(), caller_, chat_upload({{"a.txt", 3}}), pieces({{"a.txt", "one"}}),
                                     revoking);
  ASSERT_FALSE(refused);
  // The target check is asked directly now that the device is revoked, and the two messages are
  // compared so that the test does not fix the wording.
  auto direct = native_attachment_target(remote(), caller_, chat_upload({{"a.txt", 3}}));
  ASSERT_FALSE(direct);
  EXPECT_EQ(refused.error().message, direct.error().message) << "the target check's refusal";
  // Unlike a terminal that closes or moves, lost permission takes the stored copies away again.
  EXPECT_EQ(stored_copies(conversation_folder()), 0u);
}

TEST_F(NativeAttachmentsTest, ATerminalOnAnAccountTheDeviceMayNotUseTakesNoFiles) {
  const std::filesystem::path folder = tmp_.path() / "work";
  const std::uint64_t generation = provider_terminal(folder);
  const auto request = terminal_upload(generation, {{"a.txt", 1}});
  const std::string refusal = "Denied: " + std::string(kAccountNotShared);
  // The device comes to act for another person, whom the host person's own
  // sign-in that the agent runs on is not shared with: here while the files
  // are written, then from the start.
  const Uuid ada = commit(Principal::user(), Action{Action::AddPerson{desktop_, "Ada"}}).created.at(0).id();
  // The person is given an Editor role in the space before the device is linked, so access to the
  // space is not what stands in the way.
  commit(Principal::user(), Action{Action::ShareSpace{state().default_space(desktop_)->id, ada,
                                                      domain::SpaceRole::Editor, {}}});
  DeliverySeams relinking;
  bool linked = false;
  relinking.files.write = [&](int fd, std::string_view bytes) -> std::expected<void, int> {
    // Links the device on the first write only, after the upload has already been accepted for its
    // former standing.
    if (!std::exchange(linked, true)) commit(Principal::user(), Action{Action::LinkDevice{device_, ada}});
    return os::write_all(fd, bytes);
  };
  EXPECT_EQ(outcome(deliver_attachments(remote(), caller_, request, pieces({{"a.txt", "1"}}), relinking)), refusal);
  EXPECT_EQ(stored_copies(folder), 0u) << "the copy is removed again";
  // The device is linked by now, so the same request is refused without the hook.
  EXPECT_EQ(outcome(deliver_attachments(remote(), caller_, request, pieces({{"a.txt", "1"}}))), refusal);
  EXPECT_EQ(stored_copies(folder), 0u);
  // The same refusal as the device's own typing.
  auto typing = native_input(remote(), caller_,
                             {desktop_, terminal_, generation,
                              wire::NativePaneInput{wire::NativePaneInput::TerminalBytes{{'x'}}}});
  ASSERT_FALSE(typing);
  // The prefix is added by hand because the error holds the bare message, while outcome() puts the
  // kind in front.
  EXPECT_EQ("Denied: " + typing.error().message, refusal);
}

// The same deliveries asked by a device on a real session over loopback
// QUIC: the request, the upload frame and the answer are the wire's, the
// terminal is typed into through the device's own native input.
class SessionAttachmentsTest : public NativeAttachmentsTest {
 protected:
  // The base class comes first, since it creates the remote state and the device that the session
  // connects with.
  void SetUp() override {
    NativeAttachmentsTest::SetUp();
    ASSERT_TRUE(session_.connect(service_.remote->state, device_));
  }
  void TearDown() override {
    // The session is closed while the service it talks to still exists.
    session_.close();
    NativeAttachmentsTest::TearDown();
  }
  // The answer to an upload of `contents` announced as `request`.
  std::string upload(const wire::NativeUploadRequest& request, std::string_view contents,
                     std::string* references = nullptr) {
    p2p::BiStream stream = session_.send(wire::Request{wire::Request::NativeUploadAttachments{request}});
    const std::string ready = testing::DeviceSession::said(session_.next(stream));
    // A refusal at this point is returned before any content is sent, which is how tests tell it
    // from one made after the upload.
    if (ready != "UploadReady") return ready;
    session_.send_upload(stream, contents);
    const std::optional<wire::Response> answer = session_.next(stream);
    // `references` is written only when files were added; otherwise the caller's value stays as it
    // was.
    if (const auto* added = answer ? std::get_if<wire::Response::NativeAttachmentsAdded>(&answer->v) : nullptr) {
      if (references) *references = added->references;
    }
    return testing::DeviceSession::said(answer);
  }
  // Sends the text as raw terminal bytes. The result lets a test stop at once when input was not
  // accepted, instead of waiting for output that will never come.
  bool typed(std::uint64_t generation, std::string_view text) {
    const auto answer = session_.exchange(wire::Request{wire::Request::NativeInput{
        {desktop_, terminal_, generation,
         wire::NativePaneInput{wire::NativePaneInput::TerminalBytes{std::vector<std::uint8_t>(text.begin(), text.end())}}}}});
    EXPECT_EQ(testing::DeviceSession::said(answer), "NativeInputAccepted");
    return answer && std::holds_alternative<wire::Response::NativeInputAccepted>(answer->v);
  }

  testing::DeviceSession session_;
};

TEST_F(SessionAttachmentsTest, AChatPaneAnswersTheBlockOverTheSession) {
  std::string references;
  // The contents travel as one run of bytes and are divided by the announced sizes: 5 for "hello",
  // then 4 for "# go".
  ASSERT_EQ(upload(chat_upload({{"notes.txt", 5}, {"plan.md", 4}}), "hello# go", &references),
            "NativeAttachmentsAdded");
  const attachments::SplitMessage split = attachments::split_attachment_block(references);
  EXPECT_EQ(split.text, "");
  ASSERT_EQ(split.files.size(), 2u);
  EXPECT_EQ(split.files[0].name, "notes.txt");
  EXPECT_EQ(read_file(split.files[0].path), "hello");
  EXPECT_EQ(read_file(split.files[1].path), "# go");
  EXPECT_EQ(split.files[1].uploaded_by, (attachments::UploadOwner{device_, main_}));

  // The session reads exactly the announced bytes: a short upload frame is
  // refused before the host is handed anything.
  EXPECT_EQ(upload(chat_upload({{"a.txt", 3}, {"b.txt", 3}}), "onetw"),
            "InvalidRequest: Incomplete attachment upload");
  // Seven bytes against the six announced: too many is refused as well, with a different message
  // from too few.
  EXPECT_EQ(upload(chat_upload({{"a.txt", 3}, {"b.txt", 3}}), "onetwo!"),
            "InvalidRequest: Attachment upload interrupted or too large");
  EXPECT_EQ(stored_copies(conversation_folder()), 2u) << "only the first upload's copies";

  // A pane the device may not send to is refused before any bytes travel.
  auto elsewhere = chat_upload({{"a.txt", 3}});
  // No UploadReady comes for this target, so upload() returns the refusal without sending "one".
  elsewhere.target.agent = new_id();
  EXPECT_EQ(upload(elsewhere, "one"), "Denied: Attachment recipient changed or is unavailable");
}

TEST_F(SessionAttachmentsTest, ATerminalPaneGetsTheQuotedPathsTypedIntoItsShell) {
  const std::filesystem::path folder = tmp_.path() / "work; `x` $HOME";
  const std::uint64_t registered = provider_terminal(folder);
  // The device learns the pane's generation from its frame.
  const auto shown = session_.exchange(wire::Request{wire::Request::NativeDesktop{{desktop_, {terminal_}, {main_}}}});
  const auto* frame = shown ? std::get_if<wire::Response::NativeDesktop>(&shown->v) : nullptr;
  ASSERT_NE(frame, nullptr) << testing::DeviceSession::said(shown);
  ASSERT_EQ(frame->frame.panes.size(), 1u);
  const std::uint64_t generation = frame->frame.panes[0].generation;
  // The generation shown to the device is the one that registering the pane returned.
  EXPECT_EQ(generation, registered);

  // Names a shell would read otherwise, unquoted: each is typed exactly.
  const std::vector<std::string> names = {"it's \"odd\".txt", "$HOME `id`; ls.txt", "a  b.txt"};
  // Typed without Enter, so that the uploaded paths become arguments of this printf.
  ASSERT_TRUE(typed(generation, "printf '%s\\n'"));
  const auto request = terminal_upload(generation, {{names[0], 1}, {names[1], 2}, {names[2], 3}});
  // Starts as a marker, so the empty string checked below must have come from the answer.
  std::string references = "(none)";
  // Sizes 1, 2 and 3 divide the bytes into "1", "22" and "333".
  ASSERT_EQ(upload(request, "122333", &references), "NativeAttachmentsAdded");
  EXPECT_EQ(references, "");
  ASSERT_TRUE(typed(generation, " > ../printed.txt\r"));

  const std::filesystem::path printed = tmp_.path() / "printed.txt";
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(printed) && read_file(printed).ends_with("\n"); }));
  std::vector<std::string> lines;
  std::istringstream in(read_file(printed));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // One line per file: a path split at its spaces, or a substitution carried out by the shell,
  // would change the count or the text.
  ASSERT_EQ(lines.size(), names.size()) << read_file(printed);
  const std::string storage = std::filesystem::canonical(folder).native() + "/.zintu-attachments/";
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with(storage)) << lines[i];
    // The stored copy keeps its announced name exactly, with quotes, backticks and double spaces.
    EXPECT_EQ(std::filesystem::path(lines[i]).filename().native(), names[i]);
    // File i holds i + 1 copies of the digit i + 1, so i = 2 expects "333"; mixed-up paths or
    // contents would show.
    EXPECT_EQ(read_file(lines[i]), std::string(i + 1, static_cast<char>('1' + i)));
  }
}

}  // namespace
}  // namespace zintu::remote_hosting::native_attachments_test
