// Where the launcher's web view may go: the page's own origin and the blank page, nothing else.
// Kept apart from the window so the rule is a pure function with a test of its own.
//
// Threads: any; pure.
#pragma once

#include <string_view>

namespace kavro::host {

// What WebKit asks about.
enum class PolicyKind { kNavigation, kNewWindow, kResponse };
// What the view answers: WebKit's own default, go ahead, stay where it is, or save what the
// address holds as a file.
enum class PolicyAnswer { kDefault, kUse, kIgnore, kDownload };

// True for an address under the page's origin ("kavro://app/...").
bool is_own_page(std::string_view uri);

// A navigation stays only on the page's own origin or "about:blank"; one to an object URL that
// the page made ("blob:kavro://app/...", a file it offers) saves it instead; a new window is
// never opened; a response (one the navigation rule already let through) is left to WebKit.
PolicyAnswer navigation_policy(PolicyKind kind, std::string_view uri);

}  // namespace kavro::host
