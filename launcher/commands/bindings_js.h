// The page's typed call functions, written as one ES module from the command table: a JSDoc
// typedef per record and enumeration, COMMANDS (each command's name and arguments), and
// createCommands(invoke) with one lower-camel-case method per command. The build-time program
// kavro-bindings writes it to launcher/ui/src/generated/commands.js; a test keeps the committed
// file equal to what this writes now. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "launcher/commands/dispatch.h"

namespace kavro::commands {

// "install_and_add_game" -> "installAndAddGame".
std::string lower_camel(std::string_view snake);

std::string bindings_module(const CommandBindings& bindings);

}  // namespace kavro::commands
