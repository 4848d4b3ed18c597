// The seventeen commands with their argument keys in reading order. Stands in until the
// bindings generated from the back end's command list are in the tree.
const kTable = [
  ['parseInput', 'parse_input', ['text']],
  ['checkCode', 'check_code', ['code']],
  ['redeemCode', 'redeem_code', ['code', 'ageOk']],
  ['listGames', 'list_games', []],
  ['removeGame', 'remove_game', ['id', 'deleteFiles']],
  ['gameFiles', 'game_files', ['id']],
  ['installAndAddGame', 'install_and_add_game', ['outcome', 'ndaAccept', 'noticeShown']],
  ['installProgress', 'install_progress', ['campaignId']],
  ['cancelInstall', 'cancel_install', ['campaignId']],
  ['ndaCopy', 'nda_copy', ['id']],
  ['privacyNoticeCopy', 'privacy_notice_copy', ['id']],
  ['recheckConsent', 'recheck_consent', ['outcome']],
  ['play', 'play', ['id', 'sessionsRoot']],
  ['testerProfileOptions', 'tester_profile_options', []],
  ['getTesterProfile', 'get_tester_profile', []],
  ['saveTesterProfile', 'save_tester_profile', ['input']],
  ['clearTesterProfile', 'clear_tester_profile', []],
];

export function createCommands(invoke) {
  const commands = {};
  for (const [binding, name, keys] of kTable) {
    commands[binding] = (...values) => {
      const args = {};
      keys.forEach((key, i) => {
        args[key] = values[i] === undefined ? null : values[i];
      });
      return invoke(name, args);
    };
  }
  return commands;
}
