// Uploads, host files and shared folders: their JSON forms, the upload
// limits and the cutting of the received bytes into files.
#include <gtest/gtest.h>

#include <numeric>

#include "zintu/json/message.h"
#include "zintu/wire/host_files.h"

namespace zintu::wire::host_files_test {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
const std::string kA = "\"00000000-0000-4000-8000-00000000000a\"";
const std::string kB = "\"00000000-0000-4000-8000-00000000000b\"";
const std::string kC = "\"00000000-0000-4000-8000-00000000000c\"";

template <class T>
std::string refusal(std::string_view text) {
  auto read = json::from_message<T>(text);
  return read ? std::string("accepted") : read.error().text();
}

template <class T>
T read(std::string_view text) {
  auto got = json::from_message<T>(text);
  EXPECT_TRUE(got) << text << ": " << got.error().text();
  return got ? std::move(*got) : T{};
}

std::vector<UploadFileInfo> files(std::initializer_list<std::uint64_t> sizes) {
  std::vector<UploadFileInfo> out;
  for (std::uint64_t s : sizes) out.push_back({"f" + std::to_string(out.size()) + ".txt", s});
  return out;
}

TEST(UploadChecks, CountsNamesAndSizes) {
  const char* kCount = "Attach one to four files";
  const char* kName = "Invalid attachment name";
  const char* kEach = "Each file must be at most 20 MiB";
  const char* kTotal = "Attachments exceed 40 MiB total";
  auto named = [](std::string name) { return std::vector<UploadFileInfo>{{std::move(name), 1}}; };
  const struct {
    const char* what;
    std::vector<UploadFileInfo> files;
    const char* want;  // nullptr: passes
  } cases[] = {
      {"no files", {}, kCount},
      {"four files", files({1, 2, 3, 4}), nullptr},
      {"five files", files({1, 2, 3, 4, 5}), kCount},
      {"slash", named("a/b"), kName},
      {"backslash", named("a\\b"), kName},
      {"tab", named("a\tb"), kName},
      {"U+009F", named("a\xC2\x9F"), kName},
      {"dot", named("."), kName},
      {"dot dot", named(".."), kName},
      {"empty", named(""), kName},
      {"three dots", named("..."), nullptr},
      {"hidden", named(".hidden"), nullptr},
      {"256 bytes", named(std::string(256, 'n')), nullptr},
      {"257 bytes", named(std::string(257, 'n')), kName},
      {"exactly 20 MiB", files({20 * kMiB}), nullptr},
      {"one byte over 20 MiB", files({20 * kMiB + 1}), kEach},
      {"bad name before big size", {{"a", 20 * kMiB + 1}, {"..", 1}}, kEach},
      {"first failing file decides", {{"..", 20 * kMiB + 1}, {"b", 1}}, kName},
      {"two of 20 MiB", files({20 * kMiB, 20 * kMiB}), nullptr},
      {"three summing past 40 MiB", files({20 * kMiB, 20 * kMiB, 1}), kTotal},
      {"empty file", files({0}), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = validate_attachment_files(c.files);
    if (c.want == nullptr) {
      ASSERT_TRUE(got) << got.error();
      std::uint64_t sum = 0;
      for (const auto& f : c.files) sum += f.bytes;
      EXPECT_EQ(*got, sum);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.want);
    }
  }
  EXPECT_EQ(validate_upload_attachments(UploadRequest{{}, {}, {}}).error(), kCount);
  EXPECT_EQ(validate_native_upload_attachments(NativeUploadRequest{{}, files({21 * kMiB})}).error(), kEach);
}

Payload bytes_of(std::string_view text) {
  return std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
}

std::string text_of(const UploadPiece& p) {
  const auto b = p.bytes();
  return std::string(b.begin(), b.end());
}

TEST(UploadChecks, ReceivedBytesAreCutWithoutCopying) {
  const std::vector<UploadFileInfo> list{{"a.txt", 3}, {"empty", 0}, {"b.txt", 2}};
  Payload received = bytes_of("abcde");
  auto pieces = collect_upload_files(list, received);
  ASSERT_TRUE(pieces) << pieces.error();
  ASSERT_EQ(pieces->size(), 3u);
  EXPECT_EQ((*pieces)[0].name, "a.txt");
  EXPECT_EQ(text_of((*pieces)[0]), "abc");
  EXPECT_EQ(text_of((*pieces)[1]), "");
  EXPECT_EQ(text_of((*pieces)[2]), "de");
  EXPECT_EQ((*pieces)[2].bytes().data(), received->data() + 3);  // shared, not copied

  for (std::string_view wrong : {"abcd", "abcdef"}) {
    auto got = collect_upload_files(list, bytes_of(wrong));
    ASSERT_FALSE(got) << wrong;
    EXPECT_EQ(got.error(), "Incomplete attachment upload") << wrong;
  }
  std::weak_ptr<const std::vector<std::uint8_t>> released;
  {
    Payload bad = bytes_of("x");
    released = bad;
    EXPECT_EQ(collect_upload_files({}, std::move(bad)).error(), "Attach one to four files");
  }
  EXPECT_TRUE(released.expired());
}

TEST(HostFilesJson, OptionalMembersAndWidths) {
  // A missing folder reads as none and is written back as null, third.
  const std::string no_folder = "{\"surface\":" + kA + ",\"window\":" + kB + ",\"path\":\"\"}";
  auto request = read<HostFilesRequest>(no_folder);
  EXPECT_EQ(request.folder, std::nullopt);
  EXPECT_EQ(json::to_json(request), "{\"surface\":" + kA + ",\"window\":" + kB + ",\"folder\":null,\"path\":\"\"}");
  EXPECT_EQ(read<HostFilesRequest>("[" + kA + "," + kB + ",null,\"docs\"]").path, "docs");
  EXPECT_EQ(refusal<HostFilesRequest>("{\"surface\":" + kA + ",\"window\":" + kB + "}"),
            "missing field `path` at line 1 column 98");
  EXPECT_NE(refusal<HostFilesRequest>("[" + kA + "," + kB + ",null]").find(
                "invalid length 3, expected struct HostFilesRequest with 4 elements"),
            std::string::npos);

  auto entry = [](std::string_view bytes) {
    return "{\"name\":\"n\",\"directory\":false,\"bytes\":" + std::string(bytes) + ",\"folder\":" + kC +
           ",\"path\":\"n\"}";
  };
  EXPECT_EQ(read<HostFileEntry>(entry("18446744073709551615")).bytes, 18446744073709551615ull);
  EXPECT_NE(refusal<HostFileEntry>(entry("-1")).find("invalid value: integer `-1`, expected u64"), std::string::npos);
  EXPECT_NE(refusal<HostFileEntry>(entry("1.5")).find("invalid type: floating point `1.5`, expected u64"),
            std::string::npos);

  EXPECT_NE(refusal<HostFileListing>("{\"entries\":[]}").find("missing field `limited`"), std::string::npos);
  EXPECT_EQ(json::to_json(HostFileListing{}), R"({"entries":[],"limited":false})");

  const std::string target_head = "{\"desktop\":" + kA + ",\"window\":" + kB + ",\"agent\":" + kC;
  EXPECT_EQ(read<NativeAttachmentTarget>(target_head + ",\"generation\":null}"),
            read<NativeAttachmentTarget>(target_head + "}"));
  EXPECT_EQ(read<NativeAttachmentTarget>(target_head + ",\"generation\":0}").generation, std::optional<std::uint64_t>(0));
  const std::string no_agent = "{\"target\":{\"desktop\":" + kA + ",\"window\":" + kB + "},\"files\":[]}";
  EXPECT_EQ(refusal<NativeUploadRequest>(no_agent), "missing field `agent` at line 1 column 108");

  // Shape only: limits are the checks' business.
  auto upload = read<UploadRequest>("{\"surface\":" + kA + ",\"window\":" + kB + ",\"files\":[{\"name\":\"..\",\"bytes\":1}]}");
  EXPECT_EQ(validate_upload_attachments(upload).error(), "Invalid attachment name");
  EXPECT_EQ(refusal<HostAttachmentRequest>("{\"surface\":" + kA + ",\"window\":" + kB + ",\"folder\":" + kC +
                                           ",\"paths\":[],\"path\":\"x\"}"),
            "unknown field `path`, expected one of `surface`, `window`, `folder`, `paths` at line 1 column 163");
}

TEST(HostFilesJson, SharedFolderRecord) {
  const SharedAttachmentFolder folder{Uuid::parse("00000000-0000-4000-8000-00000000000a").value(), "/srv/shared", 66306,
                                      18446744073709551615ull};
  const std::string text = "{\"id\":" + kA + ",\"path\":\"/srv/shared\",\"device\":66306,\"inode\":18446744073709551615}";
  EXPECT_EQ(shared_folders_json(folder).value(), text);
  EXPECT_EQ(read<SharedAttachmentFolder>(text), folder);
  EXPECT_EQ(read<SharedAttachmentFolder>("[" + kA + ",\"/srv/shared\",66306,18446744073709551615]"), folder);
  EXPECT_NE(refusal<SharedAttachmentFolder>(text.substr(0, text.size() - 1) + ",\"mode\":1}")
                .find("unknown field `mode`, expected one of `id`, `path`, `device`, `inode`"),
            std::string::npos);

  SharedAttachmentFolder latin1 = folder;
  latin1.path = "/srv/caf\xE9";
  const std::vector<SharedAttachmentFolder> list{folder, latin1};
  auto written = shared_folders_json(list);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace zintu::wire::host_files_test
