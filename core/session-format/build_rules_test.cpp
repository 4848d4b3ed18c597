/*
 * Pins down the rules for releases, manifests and paths, the exact signed bytes, and how both
 * records are read from and written to JSON. The two rule tests are tables: each case takes a
 * fresh valid record, breaks it with a small edit and compares the full error text, where an empty
 * text means accepted. Several cases break more than one rule at once to fix the order of the
 * checks. Rewording an error or reordering the rules therefore shows up here.
 */
#include "core/session-format/build_rules.h"

#include <gtest/gtest.h>

namespace kavro::session_format {
namespace {

const std::string kHash(64, 'a');
const std::string kSig(128, 'b');

// The values are positional and must follow the member order of BuildRelease. A member added in
// the middle of the struct shifts those after it.
BuildRelease valid_release() {
  return BuildRelease{
      "kavro.release/v1",     "proj",      "main", "b1", 7, kHash, "studio-key", kSig,
      "2026-09-28T10:00:00Z", std::nullopt};
}

// Repeats a whole string, which std::string's fill constructor cannot do: a Thai letter is three
// bytes. A count of zero gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Turns the result into plain text so that accepted and refused cases can share one comparison.
std::string release_error(BuildRelease r) {
  const auto v = validate_release(r);
  return v ? "" : v.error();
}

TEST(ValidateRelease, RulesInOrderWithTheirTexts) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas cannot capture. They can still use kHash, which
    // lives at namespace scope.
    void (*edit)(BuildRelease&);
    std::string error;
  };
  // Lengths are tested on both sides of each limit. The accepted kid is "ab " 21 times plus "c",
  // 21 * 3 + 1 = 64 characters, and also shows that spaces are allowed there. Hashes are tried
  // with 63 and 65 digits.
  const Case cases[] = {
      {"valid", [](BuildRelease&) {}, ""},
      {"128 Thai letters in branch",
       [](BuildRelease& r) { r.branch = repeat("\xE0\xB8\x81", 128); }, ""},
      {"129 Thai letters in branch",
       [](BuildRelease& r) { r.branch = repeat("\xE0\xB8\x81", 129); },
       "build release: `branch` is longer than 128 characters"},
      {"empty branch", [](BuildRelease& r) { r.branch = ""; }, "build release: `branch` is empty"},
      {"project before build before branch",
       [](BuildRelease& r) {
         // All three ids are broken, yet the text must be the one for project_id, which is checked
         // first.
         r.branch = "";
         r.build_id = "";
         r.project_id = "a b";
       },
       "build release: `project_id` has whitespace or control characters: \"a b\""},
      {"build_id before branch",
       [](BuildRelease& r) {
         // With project_id intact, build_id is the next to be reported, ahead of branch.
         r.branch = "";
         r.build_id = "";
       },
       "build release: `build_id` is empty"},
      {"no-break space in project",
       [](BuildRelease& r) {
         // The literal is split because "b" is a hex digit and would otherwise be read as part of
         // the \xA0 escape. C2 A0 is the no-break space, U+00A0, which counts as white space
         // though it is not ASCII.
         r.project_id =
             "a\xC2\xA0"
             "b";
       },
       "build release: `project_id` has whitespace or control characters: \"a\\u{a0}b\""},
      {"control character in build id", [](BuildRelease& r) { r.build_id = "b\x7f"; },
       "build release: `build_id` has whitespace or control characters: \"b\\u{7f}\""},
      {"upper-case manifest hash", [](BuildRelease& r) { r.manifest_hash = std::string(64, 'A'); },
       "`manifest_hash` must be 64 lower-case hex digits, not \"" + std::string(64, 'A') + "\""},
      {"63 digits", [](BuildRelease& r) { r.manifest_hash = std::string(63, 'a'); },
       "`manifest_hash` must be 64 lower-case hex digits, not \"" + std::string(63, 'a') + "\""},
      {"65 digits", [](BuildRelease& r) { r.manifest_hash = std::string(65, 'a'); },
       "`manifest_hash` must be 64 lower-case hex digits, not \"" + std::string(65, 'a') + "\""},
      {"kid of 64 characters with spaces", [](BuildRelease& r) { r.kid = repeat("ab ", 21) + "c"; },
       ""},
      {"kid of 65 characters", [](BuildRelease& r) { r.kid = std::string(65, 'k'); },
       "`kid` must be 1-64 characters with no control characters, not \"" + std::string(65, 'k') +
           "\""},
      {"kid with U+0085", [](BuildRelease& r) { r.kid = "k\xC2\x85"; },
       "`kid` must be 1-64 characters with no control characters, not \"k\\u{85}\""},
      {"empty kid", [](BuildRelease& r) { r.kid = ""; },
       "`kid` must be 1-64 characters with no control characters, not \"\""},
      {"signature with a G", [](BuildRelease& r) { r.signature = std::string(127, 'b') + "G"; },
       "`signature` must be 128 lower-case hex digits (a 64-byte Ed25519 signature)"},
      {"short signature", [](BuildRelease& r) { r.signature = std::string(126, 'b'); },
       "`signature` must be 128 lower-case hex digits (a 64-byte Ed25519 signature)"},
      {"good zip hash", [](BuildRelease& r) { r.zip_hash = kHash; }, ""},
      {"bad zip hash", [](BuildRelease& r) { r.zip_hash = "xyz"; },
       "`zip_hash` must be 64 lower-case hex digits, not \"xyz\""},
  };
  for (const Case& c : cases) {
    // A new record for each case keeps one edit from leaking into the next.
    BuildRelease r = valid_release();
    c.edit(r);
    EXPECT_EQ(release_error(r), c.error) << c.name;
  }
}

TEST(IsSafeRelativePath, AcceptedAndRefused) {
  // Near misses of the device names: COM0 and COM10 lie outside COM1 to COM9, "LPT" has no digit,
  // and "console" and "com1x.txt" merely begin like a reserved name. A leading dot is fine, as
  // only trailing ones are refused.
  const char* accepted[] = {"a/b.txt", "Data/.hidden", "COM0",  "COM10",
                            "console", ".gitignore",   "a b/c", "\xE0\xB8\x81/x*?",
                            "LPT",     "com1x.txt"};
  for (const char* p : accepted) EXPECT_TRUE(is_safe_relative_path(p)) << p;
  // Covers empty, absolute and dotted paths, then device names with other letter case, with one or
  // two extensions and with a space before the dot. The last two entries hold control characters,
  // U+0001 and the two-byte U+009F.
  const char* refused[] = {"",
                           "/a",
                           "a\\b",
                           "C:x",
                           "a//b",
                           "a/",
                           "./a",
                           "a/../b",
                           "..",
                           "name.",
                           "name ",
                           "CON",
                           "nul.dat",
                           "com7.log",
                           "LPT9",
                           "Aux.tar.gz",
                           "con .txt",
                           "a/\x01"
                           "b",
                           "a/\xC2\x9f"};
  for (const char* p : refused) EXPECT_FALSE(is_safe_relative_path(p)) << p;
}

// The base that the cases edit by index: file 0 is 20 bytes, made of the 10-byte chunk 0 used
// twice, and file 1 is empty and refers to the empty chunk 1. Changing these numbers changes the
// expected texts below.
BuildManifest valid_manifest() {
  BuildManifest m;
  m.schema = "kavro.manifest/v1";
  m.project_id = "proj";
  m.build_id = "b1";
  m.chunks = {{kHash, 10, true}, {std::string(64, 'c'), 0, false}};
  m.files = {{"a/b.txt", 20, {0, 0}}, {"empty", 0, {1}}};
  return m;
}

TEST(ValidateManifest, RulesInOrderWithTheirTexts) {
  struct Case {
    const char* name;
    void (*edit)(BuildManifest&);
    std::string error;
  };
  // The overlong path is 444 * 9 + 5 = 4001 bytes, one past the limit, while its components stay
  // short. Its error quotes 7 * 9 + 1 = 64 bytes, the cut that check_path_fits makes.
  const Case cases[] = {
      {"valid, index repeated", [](BuildManifest&) {}, ""},
      {"empty project", [](BuildManifest& m) { m.project_id = ""; },
       "build manifest: `project_id` is empty"},
      {"build id with tab", [](BuildManifest& m) { m.build_id = "a\tb"; },
       "build manifest: `build_id` has whitespace or control characters: \"a\\tb\""},
      {"bad chunk hash", [](BuildManifest& m) { m.chunks[1].hash = "ABC"; },
       "chunk 1: `hash` must be 64 lower-case hex digits, not \"ABC\""},
      {"two empty chunks, unused",
       [](BuildManifest& m) {
         // No file refers to the new chunk; the rule counts the chunk table itself, so unused
         // entries matter too.
         m.chunks.push_back({std::string(64, 'd'), 0, false});
       },
       "2 chunks have `size` 0; dedup means at most one (an empty file's shared chunk) is "
       "possible"},
      {"unsafe path", [](BuildManifest& m) { m.files[1].path = "a/../b"; },
       "file \"a/../b\": `path` must be a relative `/`-separated path, safe on Windows (no `..`, "
       "`:`, `\\`, trailing dot or space, or device name)"},
      {"empty chunk list of an empty file", [](BuildManifest& m) { m.files[1].chunks.clear(); },
       "file \"empty\": `chunks` is empty"},
      {"index out of range",
       [](BuildManifest& m) {
         // Two chunks exist, so 2 is the first bad index. It is reported and 3 is not reached.
         m.files[0].chunks = {0, 2, 3};
       },
       "file \"a/b.txt\": chunk index 2 is out of range (2 chunks)"},
      {"path checked before chunks",
       [](BuildManifest& m) {
         // Both the chunk list and the path are broken, and the path must win.
         m.files[0].chunks.clear();
         m.files[0].path = "nul";
       },
       "file \"nul\": `path` must be a relative `/`-separated path, safe on Windows (no `..`, "
       "`:`, `\\`, trailing dot or space, or device name)"},
      // Rules that keep a signed build from reaching into the engine's own folders or wedging
      // the install folder.
      {"engine folder", [](BuildManifest& m) { m.files[1].path = ".kavro-install/journal.json"; },
       "file \".kavro-install/journal.json\": `path` is inside `.kavro-install`, the "
       "installer's own folder"},
      {"staging folder, other case", [](BuildManifest& m) { m.files[1].path = ".Kavro-Staging"; },
       "file \".Kavro-Staging\": `path` is inside `.kavro-staging`, the installer's own folder"},
      {"deeper engine name is a game name",
       [](BuildManifest& m) { m.files[1].path = "data/.kavro-install"; }, ""},
      {"component of 256 bytes",
       [](BuildManifest& m) { m.files[1].path = "d/" + std::string(256, 'x'); },
       "file \"d/" + std::string(256, 'x') + "\": a `path` component is longer than 255 bytes"},
      {"component of 255 bytes",
       [](BuildManifest& m) { m.files[1].path = "d/" + std::string(255, 'x'); }, ""},
      {"path over 4000 bytes",
       [](BuildManifest& m) { m.files[1].path = repeat("abcdefgh/", 444) + "abcde"; },
       "file \"" + repeat("abcdefgh/", 7) + "a\": `path` is longer than 4000 bytes"},
      {"sizes short of the file", [](BuildManifest& m) { m.files[0].size = 21; },
       "file \"a/b.txt\": its chunks add up to 20 bytes, the manifest declares 21"},
      {"sizes past the file",
       [](BuildManifest& m) {
         // Three million references to a 10-byte chunk. The expected sum of 20 shows that the walk
         // stopped at the second one instead of adding them all up.
         m.files[0].size = 15;
         m.files[0].chunks = std::vector<std::uint32_t>(3'000'000, 0);
       },
       "file \"a/b.txt\": its chunks add up to 20 bytes or more, the manifest declares 15"},
      {"empty chunk repeated",
       [](BuildManifest& m) {
         // The sizes would add up to 0 and match the file, so only the rule that the empty chunk
         // stands alone can refuse this.
         m.files[1].chunks = {1, 1};
       },
       "file \"empty\": the empty chunk may only stand alone, for an empty file"},
      {"a file is a folder of another",
       [](BuildManifest& m) {
         // "a/b.txt" is already a file, so it cannot also be the folder that holds "c".
         m.files.push_back({"a/b.txt/c", 0, {1}});
       },
       "file \"a/b.txt/c\": `path` is inside file \"a/b.txt\""},
      {"the same path twice is allowed", [](BuildManifest& m) { m.files.push_back(m.files[1]); },
       ""},
  };
  for (const Case& c : cases) {
    // The chunks and files are rebuilt for each case, since the edits clear, replace and append to
    // them.
    BuildManifest m = valid_manifest();
    c.edit(m);
    const auto v = validate_manifest(m);
    EXPECT_EQ(v ? "" : v.error(), c.error) << c.name;
  }
}

TEST(CanonicalReleasePayload, ExactBytes) {
  BuildRelease r = valid_release();
  // Mixes characters that need escaping with some that must not be: the quote, backslash, newline
  // and controls below U+0020 are escaped, while the slash, U+007F and the two-byte é pass through
  // unchanged.
  r.schema = "s\"q\n\x01\x1f/\x7f\xC3\xA9\\";
  r.seq = 0;
  // Also shows that a missing zip_hash leaves no trace and that the signature, though set in the
  // record, does not appear.
  EXPECT_EQ(canonical_release_payload(r),
            "{\"schema\":\"s\\\"q\\n\\u0001\\u001f/\x7f\xC3\xA9\\\\\",\"project_id\":\"proj\","
            "\"branch\":\"main\",\"build_id\":\"b1\",\"seq\":0,\"manifest_hash\":\"" +
                kHash + "\",\"kid\":\"studio-key\",\"signed_utc\":\"2026-09-28T10:00:00Z\"}");
  r.zip_hash = std::string(64, 'e');
  // The largest 64-bit value must come out digit for digit; a detour through a double would round
  // it.
  r.seq = 18446744073709551615ull;
  r.schema = "s";
  // Covers the short escapes that the first half left out. No rule on the form of the time is
  // applied when the payload is built.
  r.signed_utc = "\b\t\f\r";
  EXPECT_EQ(canonical_release_payload(r),
            "{\"schema\":\"s\",\"project_id\":\"proj\",\"branch\":\"main\",\"build_id\":\"b1\","
            "\"seq\":18446744073709551615,\"manifest_hash\":\"" +
                kHash +
                "\",\"kid\":\"studio-key\",\"signed_utc\":\"\\b\\t\\f\\r\",\"zip_hash\":\"" +
                std::string(64, 'e') + "\"}");
}

TEST(BuildRecordsJson, ReleaseForms) {
  // The nine required values in member order, without brackets, so that each case below can close
  // the array early or add further elements.
  const std::string fields =
      R"("s", "p", "main", "b", 3, ")" + kHash + R"(", "k", ")" + kSig + R"(", "t")";
  const auto nine = json::read_text<BuildRelease>("[" + fields + "]");
  // ASSERT ends the test here on failure, before the result is dereferenced.
  ASSERT_TRUE(nine) << nine.error().message;
  EXPECT_FALSE(nine->zip_hash);
  const auto ten = json::read_text<BuildRelease>("[" + fields + ", \"" + kHash + "\"]");
  ASSERT_TRUE(ten);
  EXPECT_EQ(ten->zip_hash, kHash);
  // Ten elements are the most a release takes. Column 245 is the closing bracket, so the length is
  // reported once the whole array has been read.
  EXPECT_EQ(json::read_text<BuildRelease>("[" + fields + ", null, 1]").error().message,
            "invalid length 11, expected fewer elements in array at line 1 column 245");
  // The text names the full count of 10, although nine elements are enough.
  EXPECT_EQ(json::read_text<BuildRelease>(R"(["s"])").error().message,
            "invalid length 1, expected struct BuildRelease with 10 elements at line 1 column 5");
  // The object form accepts null for zip_hash and ignores an unknown member. Values such as "h"
  // for the hash are read without complaint, because reading does not apply the rules of
  // validate_release.
  const auto obj = json::read_value<BuildRelease>(json::Value::parse(
      R"({"schema": "s", "project_id": "p", "branch": "m", "build_id": "b", "seq": 1,
          "manifest_hash": "h", "kid": "k", "signature": "x", "signed_utc": "t",
          "zip_hash": null, "extra": 1})"));
  ASSERT_TRUE(obj);
  EXPECT_FALSE(obj->zip_hash);
  // The missing project_id is reported, not the negative seq. The text has no line and column,
  // unlike those of read_text, since the input is an already parsed value.
  EXPECT_EQ(json::read_value<BuildRelease>(json::Value::parse(R"({"schema": "s", "seq": -1})"))
                .error()
                .message,
            "missing field `project_id`");
}

TEST(BuildRecordsJson, ManifestReadAndWritten) {
  // Members come in a different order from the struct, with unknown ones at the top level and
  // inside a file, to show that names alone decide.
  const std::string text = R"({"files": [{"chunks": [0], "size": 3, "path": "a", "x": 1}],
      "schema": "m", "project_id": "p", "build_id": "b", "unknown": [1, {"a": 2}],
      "chunks": [{"hash": ")" +
                           kHash + R"(", "size": 3, "compressed": false}]})";
  const auto m = json::read_text<BuildManifest>(text);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_FALSE(m->version);
  EXPECT_EQ(m->files[0].path, "a");
  // Writing uses the order of json_fields, drops the unknown members and gives absent optionals as
  // null, so the output differs from the input text.
  EXPECT_EQ(json::to_compact(*m),
            R"({"schema":"m","project_id":"p","build_id":"b","version":null,"build_number":null,)"
            R"("platform":null,"chunks":[{"hash":")" +
                kHash +
                R"(","size":3,"compressed":false}],"files":[{"path":"a","size":3,"chunks":[0]}]})");
  // Only optional members may be missing: a manifest without files needs an explicit empty list.
  // Column 65 is the closing brace, where the absence becomes certain.
  const auto no_files = json::read_text<BuildManifest>(
      R"({"schema": "m", "project_id": "p", "build_id": "b", "chunks": []})");
  ASSERT_FALSE(no_files);
  EXPECT_EQ(no_files.error().message, "missing field `files` at line 1 column 65");
  // 4294967296 is 2^32, one more than a 32-bit build_number can hold. It must be refused rather
  // than wrap to 0, and column 78 is the number's last digit.
  const auto big_number = json::read_text<BuildManifest>(
      R"({"schema": "m", "project_id": "p", "build_id": "b", "build_number": 4294967296,
          "chunks": [], "files": []})");
  ASSERT_FALSE(big_number);
  EXPECT_EQ(big_number.error().message,
            "invalid value: integer `4294967296`, expected u32 at line 1 column 78");
}

}  // namespace
}  // namespace kavro::session_format
