/*
 * Guards the page's generated command module by comparing the committed file with what
 * bindings_module writes now, and by checking the name conversion and a few exact pieces of the
 * output.
 */
#include "launcher/commands/bindings_js.h"

#include <gtest/gtest.h>

#include "core/common/file_io.h"

namespace kavro::commands {
namespace {

TEST(BindingsModule, CommittedFileIsCurrent) {
  const auto committed = read_file(KAVRO_SOURCE_DIR "/launcher/ui/src/generated/commands.js");
  ASSERT_TRUE(committed.has_value()) << "launcher/ui/src/generated/commands.js is missing";
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both modules in full.
  EXPECT_TRUE(*committed == bindings_module(command_bindings()))
      << "launcher/ui/src/generated/commands.js is out of date: run "
         "`cmake --build <build> --target kavro_generate_bindings` and commit it";
}

TEST(BindingsModule, MethodNamesAndArguments) {
  EXPECT_EQ(lower_camel("install_and_add_game"), "installAndAddGame");
  EXPECT_EQ(lower_camel("play"), "play");
  const std::string module = bindings_module(command_bindings());
  // The pieces include spaces and line ends, so a change of layout in the generator fails here
  // too. ageOk is an optional argument, and the method sends null when the page leaves it out.
  for (const char* line : {
           "    redeemCode(code, ageOk) {\n      return invoke(\"redeem_code\", { code: code, "
           "ageOk: ageOk ?? null });\n",
           "    listGames() {\n      return invoke(\"list_games\", {});\n",
           "  { name: \"remove_game\", args: [{ key: \"id\", type: \"string\", optional: false }, "
           "{ key: \"deleteFiles\", type: \"boolean\", optional: false }] },\n",
           " * @property {CmdErrorKind | null} [kind]\n",
           " * @typedef {\"checking\" | \"downloading\" | \"applying\"} InstallPhase\n",
       }) {
    EXPECT_NE(module.find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace kavro::commands
