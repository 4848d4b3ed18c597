// Exercises the bridge from the page's top frame and reports what it saw with "test.report".
const bridge = window.webkit?.messageHandlers?.kavro;

async function invoke(cmd, args = {}) {
  if (bridge) return bridge.postMessage({ cmd, args });
  const response = await fetch(`./invoke/${cmd}`, { method: "POST", body: JSON.stringify(args) });
  const value = await response.json();
  return response.ok ? { ok: true, value } : { ok: false, error: value };
}

function show(text) {
  const item = document.createElement("li");
  item.textContent = text;
  document.getElementById("results").append(item);
}

function frameAnswer() {
  return new Promise((resolve) => {
    window.addEventListener("message", (event) => resolve(event.data), { once: true });
    const frame = document.createElement("iframe");
    frame.src = "./frame.html";
    document.querySelector("main").append(frame);
    setTimeout(() => resolve("no answer from the frame"), 5000);
  });
}

const events = [];
window.addEventListener("kavro:host-event", (event) => {
  events.push(event.detail);
  show(`event ${JSON.stringify(event.detail)}`);
  invoke("test.event", event.detail);
});

for (const [id, cmd] of [["minimize", "minimize"], ["maximize", "toggle_maximize"], ["close", "close"]]) {
  document.getElementById(id).addEventListener("click", () => invoke(`host.window.${cmd}`, { label: "main" }));
}

const report = {};
report.listGames = await invoke("list_games");
show(`list_games: ${JSON.stringify(report.listGames)}`);
report.play = await invoke("Play");
show(`Play: ${JSON.stringify(report.play)}`);
report.invalidArgs = await invoke("remove_game", { id: "x" });
show(`remove_game: ${JSON.stringify(report.invalidArgs)}`);
report.echo = await invoke("test.echo", { text: "h\u00e9llo" });
report.inlineScriptRan = window.inlineScriptRan === true;
report.location = window.location.href;
report.frame = bridge ? await frameAnswer() : null;
show(`frame: ${JSON.stringify(report.frame)}`);
report.fetchBlocked = await fetch("http://127.0.0.1:9/").then(() => false, () => true);
await invoke("test.report", report);
