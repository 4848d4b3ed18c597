// English texts. Keys and their order match th.js exactly (a test holds them together).
import { formatSize } from '../shell/format.js';
import { known, nameOf } from './names.js';

const words = new Intl.NumberFormat('en-US', { useGrouping: true, maximumFractionDigits: 0 });

const platforms = {
  windows: 'Windows',
  mac: 'Mac',
  linux: 'Linux',
  playstation: 'PlayStation',
  xbox: 'Xbox',
  switch: 'Switch',
  mobile: 'Mobile',
  vr: 'VR',
  web: 'Web',
};

const regions = {
  north_america: 'North America',
  south_america: 'South America',
  europe: 'Europe',
  middle_east_africa: 'Middle East & Africa',
  asia_pacific: 'Asia-Pacific',
  worldwide: 'Worldwide',
};

export const en = {
  app_title: 'Kavro Launcher',
  titlebar_app: 'Launcher',
  window_minimize: 'Minimize',
  window_maximize: 'Maximize',
  window_close: 'Close',
  add_game_prompt: 'Open a link, or type your code',
  add_game_sub: 'The studio sent you one. Your games show up here, ready to play.',
  add_game_fine: 'Nothing records until you agree, in the game.',
  add_game_placeholder: 'Paste a link, or type your code',
  add_game_placeholder_first: 'KAVRO-XXXX-XXXX-XXXX-XXXX',
  add_game_button: 'Add game',
  add_game_working: 'Checking your code…',
  games_list_title: 'Your games',
  play_button: 'Play',
  play_starting: 'Starting…',
  more_button: 'More',
  state_installed: 'Installed',
  up_to_date: 'Up to date',
  badge_stopped: 'Stopped',
  installing: 'Installing…',
  install_progress: (count, size) => `Downloaded ${count} piece${count === 1 ? '' : 's'} (${formatSize(size)})`,
  installing_changed: (size) => `Installing · ${formatSize(size)} changed`,
  installing_finishing: 'Finishing up…',
  cancel_button: 'Cancel',
  cancelling: 'Stopping…',
  resume_button: 'Resume',
  problem_cancelled_title: 'Download stopped',
  problem_cancelled_body: (percent, installed) =>
    'You stopped it' +
    (known(percent) ? ` at ${percent}%` : '') +
    '. What already arrived is kept: Resume carries on from there.' +
    (installed ? ' Your old version still plays.' : ''),
  nda_title: 'Before you download',
  nda_intro: 'The studio asks you to agree to this before the build downloads:',
  nda_decline: 'Decline',
  nda_accept: 'Accept and download',
  notice_title: 'Privacy notice from the studio',
  notice_intro:
    "This is how the studio handles your data. You are only being shown it before you download; you aren't asked to agree to it.",
  notice_intro_then_nda:
    "This is how the studio handles your data. You are only being shown it; you aren't asked to agree to it. The studio's NDA comes next.",
  notice_cancel: 'Cancel',
  notice_continue: 'Continue and download',
  notice_next: 'Next: the NDA',
  nda_meta: (version, count) => `Version ${version} · ${words.format(count)} words`,
  nda_menu_item: 'Your NDA…',
  nda_copy_title: 'The NDA you accepted',
  nda_copy_meta: (version, time, count) => `Version ${version} · accepted ${time} · ${words.format(count)} words`,
  nda_copy_note: 'Kept on this PC, word for word as you accepted it.',
  nda_copy_copy: 'Copy text',
  nda_copy_save: 'Save as file',
  nda_copy_missing_title: 'No copy on this PC',
  nda_copy_missing_body:
    'This game was added before the Launcher kept copies of NDAs, so there is no text to show. Ask the studio for the text if you need it.',
  nda_file_header: (name, version, time, sha256) =>
    [`${name} · the NDA you accepted`, `Version: ${version}`, `Accepted: ${time} (UTC)`, `SHA-256 of the text below: ${sha256}`].join('\n'),
  notice_menu_item: 'Privacy notice…',
  notice_copy_title: 'The privacy notice you were shown',
  notice_copy_meta: (version, time, count) => `Version ${version} · shown ${time} · ${words.format(count)} words`,
  notice_copy_note: "Kept on this PC, word for word as it was shown. You were only shown it: you weren't asked to agree to it.",
  notice_copy_missing_title: 'No copy on this PC',
  notice_copy_missing_body:
    'This game was added before the Launcher kept copies of privacy notices, or the studio had none then, so there is no text to show. Ask the studio for its privacy notice if you need it.',
  notice_file_header: (name, version, time, sha256) =>
    [
      `${name} · the privacy notice you were shown`,
      `Version: ${version}`,
      `Shown: ${time} (UTC)`,
      `SHA-256 of the text below: ${sha256}`,
    ].join('\n'),
  notice_recheck_failed: "The studio changed its privacy notice and the Launcher couldn't read the new one. Try again.",
  close_button: 'Close',
  remove_button: 'Remove',
  remove_menu_item: 'Remove…',
  remove_title: (name) => `Remove ${name}?`,
  remove_sub: (subLine, size, drive) => removeSub(subLine, size, drive, ' on '),
  remove_body: 'It leaves your list. Nothing already downloaded is deleted, unless you tick the box below.',
  remove_files_label: (size) => `Also delete its files · ${formatSize(size)}`,
  remove_note: "Your recordings aren't touched. The ones you sent are with the studio: ask them if you want them deleted.",
  remove_keep: 'Keep it',
  error_prefix: 'Something went wrong: ',
  code_invalid_input:
    "That doesn't look like a link or a code. Paste the link the studio sent, or type the code (KAVRO-XXXX-XXXX-XXXX-XXXX).",
  code_invalid: "That code isn't right. Check it against the studio's message and try again.",
  code_dead: "That code doesn't work any more: it was already used, or the playtest has ended. Ask the studio for a new one.",
  code_wrong_campaign: "That code is for a different playtest. Check it's the one the studio sent you for this game.",
  code_full: "This playtest is full. Ask the studio if there's still room.",
  code_session_taken: 'Something went wrong on our side. Try again.',
  code_offline: "Couldn't reach Kavro. Check your connection and try again.",
  code_rate_limited: (seconds) =>
    known(seconds) ? `Too many tries. Try again in ${seconds} s.` : 'Too many tries. Wait a moment and try again.',
  problem_disk_full_title: (drive) => (known(drive) ? `Not enough space on ${drive}` : 'Not enough disk space'),
  problem_disk_full_body: 'The download stopped when the drive filled up. Free some space and try again; what already arrived is kept.',
  problem_verify_title: "Couldn't verify this build",
  problem_verify_body: (installed) =>
    "The download didn't match what the studio signed, so nothing was installed." + (installed ? ' Your old version still plays.' : ''),
  problem_unreachable_title: 'No connection',
  problem_unreachable_body:
    "The download stopped when the connection dropped. What already arrived is kept: try again when you're back online.",
  problem_stopped_title: "This playtest isn't running",
  problem_stopped_body: 'Nothing more records or uploads. What you already sent stays with the studio; ask them to delete it.',
  problem_other_title: "Couldn't install this game",
  problem_play_title: "Couldn't start this game",
  problem_not_installed_title: 'Not downloaded yet',
  problem_not_installed_body: 'This one never finished downloading. Open a new link or code from the studio to get it.',
  try_again: 'Try again',
  copy_details: 'Copy details',
  copied: 'Copied',
  offline_text: "You're offline. Installed games still play and record; downloads and uploads wait until you're back.",
  offline_retry: 'Retry now',
  update_available: (version) => `Kavro Launcher ${version} is ready. It restarts in a second; games keep their files.`,
  update_install_button: 'Install and restart',
  update_installing: 'Installing the update…',
  tester_profile_link: 'Tell studios about yourself (optional)',
  tester_profile_title: 'About you (optional)',
  tester_profile_sub: 'Studios see this next to your sessions, to know who played. Skip anything.',
  tester_profile_intro:
    'Off by default. If you fill anything in, the studio running each playtest can see it — never anyone else, and nothing here can identify you.',
  tester_profile_age_label: 'Age range',
  tester_profile_age_min_placeholder: 'From',
  tester_profile_age_max_placeholder: 'To',
  tester_profile_age_to: 'to',
  tester_profile_platforms_label: 'Platforms you play on',
  tester_profile_genres_label: 'Genres you play',
  tester_profile_genres_placeholder: 'roguelike deckbuilder, co-op',
  tester_profile_genres_hint: 'Separated by commas',
  tester_profile_regions_label: 'Your region',
  tester_profile_region_none: 'Prefer not to say',
  tester_profile_save_button: 'Save',
  tester_profile_saved_notice: 'Saved.',
  tester_profile_age_refused: 'An age is a whole number from 0 to 99. Leave a field empty to skip it.',
  tester_profile_clear_button: 'Forget what I entered',
  tester_profile_clear_title: 'Forget what you entered?',
  tester_profile_clear_confirm: 'Forget everything you entered here? This never deletes a session you already recorded.',
  tester_profile_clear_go: 'Forget',
  tester_profile_close_button: 'Close',
  tester_profile_platform: (key) => nameOf(platforms, key),
  tester_profile_region: (key) => nameOf(regions, key),
};

// The removal dialog's sub line: the game's own line, then its size on its drive when known.
export function removeSub(subLine, size, drive, on) {
  const parts = [subLine];
  if (known(size)) parts.push(known(drive) ? `${formatSize(size)}${on}${drive}` : formatSize(size));
  return parts.join(' · ');
}
