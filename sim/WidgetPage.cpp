#include "sim/WidgetPage.h"

namespace dhsim {

const std::string& WidgetPage::html() {
  static const std::string page = R"HTML(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1, user-scalable=no">
<title>dh-sim widget</title>
<style>
  html, body { margin: 0; background: transparent; font: 14px sans-serif; color: #fff; }
  #log { position: absolute; left: 8px; right: 8px; bottom: 56px; max-height: 40%;
         overflow-y: auto; text-shadow: 0 0 2px #000; }
  #bar { position: absolute; left: 8px; right: 8px; bottom: 8px; display: flex; gap: 6px; }
  #bar input { flex: 1; }
</style>
</head>
<body>
<div id="log"></div>
<div id="bar">
  <input id="text" placeholder="Ask the digital human">
  <button id="ask">Ask</button>
  <button id="mute">Mute</button>
</div>
<script>
  var muted = true;
  function post(type, content) {
    var text = JSON.stringify({ type: type, content: content });
    if (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.postMessage) {
      window.webkit.messageHandlers.postMessage.postMessage(text);
    }
  }
  function show(line) {
    var div = document.createElement('div');
    div.textContent = line;
    var log = document.getElementById('log');
    log.appendChild(div);
    log.scrollTop = log.scrollHeight;
  }
  // A message from the service, as native code received it (an object for JSON text).
  function handleMessageReceived(message) {
    var action = message && message.action ? message.action : typeof message;
    var body = message && typeof message.body === 'string' ? message.body : '';
    if (action === 'TEXT_QUERY' || action === 'TEXT_RENDER') {
      try { var b = JSON.parse(body); if (b && b.content) { show(b.content); return; } } catch (e) {}
    }
    show('message: ' + action);
  }
  // A command from native code: {"type": ..., "message": ...}.
  function handleCommandReceived(command) {
    if (!command) return;
    if (command.type === 'ONINIT') { show('ready'); return; }
    show('command: ' + command.type + ' ' + JSON.stringify(command.message));
  }
  document.getElementById('ask').onclick = function () {
    var input = document.getElementById('text');
    if (!input.value) return;
    post('message', JSON.stringify({ action: 'TEXT_QUERY', body: input.value,
                                     requestId: String(Date.now()) }));
    input.value = '';
  };
  document.getElementById('mute').onclick = function () {
    muted = !muted;
    post('mute', muted);
  };
  window.addEventListener('load', function () { post('onload', ''); });
  window.addEventListener('unload', function () { post('unload', ''); });
</script>
</body>
</html>
)HTML";
  return page;
}

}  // namespace dhsim
