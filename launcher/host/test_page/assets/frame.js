// A frame inside the page calls the bridge directly: the host must refuse it.
const answer = await window.webkit.messageHandlers.kavro.postMessage({ cmd: "list_games", args: {} })
  .then((value) => value, (error) => ({ thrown: String(error) }));
window.parent.postMessage(answer, "*");
