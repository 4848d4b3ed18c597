/*
 * Converts the engine's progress report for the page and reads a parsed code back from JSON.
 */
#include "launcher/commands/command_records.h"

namespace kavro::commands {

InstallProgress InstallProgress::from(const install::Progress& p) {
  // The cast is right only while both phase enums keep the same numbering.
  return InstallProgress{static_cast<InstallPhase>(p.phase), p.chunks_done, p.chunks_total,
                         p.bytes_done, p.bytes_total};
}

}  // namespace kavro::commands

namespace kavro::json {

void Codec<broker::ParsedInput>::read(const Value& v, broker::ParsedInput& out, detail::Reader& r) {
  // Other keys are ignored; a missing code is refused.
  if (!v.is_object() || !v.contains("code")) r.fail_type(v, "struct ParsedInput");
  Codec<std::string>::read(v["code"], out.code, r);
}

}  // namespace kavro::json
