/*
 * Holds a complete web page, with style, markup and script inline, so one HTTP reply delivers all
 * of it. Native code calls the global functions handleMessageReceived and handleCommandReceived,
 * which first append their argument to the received list and then add a line to the log. In the
 * other direction the buttons, the input box and the load and unload events go through post(),
 * which wraps type and content as JSON text for the WebKit message handler. In a browser without
 * that handler post() drops the message and the page still works.
 */
#include "sim/WidgetPage.h"

namespace dhsim {

// The string is built on the first call and shared by later ones; C++ makes that initialisation
// happen once even when several threads arrive together. In the page, a question is encoded twice:
// ask() turns the query into JSON text, and post() puts that text as a string into "content", so
// the receiver has to parse twice. A type whose content is undefined, such as "exit", is sent as
// {"type":"exit"} with no "content" key.
const std::string& WidgetPage::html() {
  // The raw literal ends at the first closing parenthesis followed by HTML and a double quote, so
  // the page must not contain that sequence; its other quotes and backslashes, such as the \b in
  // the debug test, reach the browser unchanged. In the debug panel, text in the content field
  // replaces a button's default and is parsed as JSON when possible: true sends a boolean, hello
  // sends the string "hello". The log drops its oldest line beyond 50, while the received list
  // keeps growing until the page is reloaded.
  static const std::string page = R"HTML(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1, user-scalable=no">
<title>dh-sim widget</title>
<style>
  html, body { margin: 0; height: 100%; background: transparent; font: 14px sans-serif;
               color: #fff; overflow: hidden; }
  #log { position: absolute; left: 8px; right: 8px; bottom: 64px; max-height: 40%;
         overflow-y: auto; text-shadow: 0 0 2px #000; }
  #bar { position: absolute; left: 8px; right: 8px; bottom: 8px; height: 40px; display: flex;
         gap: 6px; }
  #bar input { flex: 1; min-width: 0; font-size: 16px; padding: 0 10px; border: 0;
               border-radius: 6px; background: #fff; color: #000; }
  #bar button, #debug button { border: 0; border-radius: 6px; background: #2d6cdf; color: #fff;
                               padding: 0 12px; }
  #bar button.on { background: #d33; }
  #debug { position: absolute; left: 8px; right: 8px; top: 8px; display: none; flex-wrap: wrap;
           gap: 4px; padding: 6px; border-radius: 6px; background: rgba(0, 0, 0, 0.6); }
  #debug.shown { display: flex; }
  #debug button { height: 26px; font-size: 12px; }
  #debug input { width: 100%; box-sizing: border-box; }
</style>
</head>
<body>
<div id="debug">
  <input id="content" placeholder="content (JSON, or text)">
</div>
<div id="log"></div>
<div id="bar">
  <input id="text" placeholder="Ask the digital human" autocomplete="off">
  <button id="ask">Ask</button>
  <button id="mute">Mute</button>
  <button id="more" title="debug panel">...</button>
</div>
<script>
  // What native code handed this page, oldest first: {fn: name, arg: value}. Read by tests.
  var received = window.dhReceived = [];
  var muted = false;
  function post(type, content) {
    var message = { type: type };
    if (content !== undefined) message.content = content;
    var text = JSON.stringify(message);
    if (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.postMessage) {
      window.webkit.messageHandlers.postMessage.postMessage(text);
    }
  }
  function show(line) {
    var div = document.createElement('div');
    div.textContent = line;
    var log = document.getElementById('log');
    log.appendChild(div);
    while (log.childNodes.length > 50) log.removeChild(log.firstChild);
    log.scrollTop = log.scrollHeight;
  }
  // A message from the service, as native code received it (an object for JSON text).
  function handleMessageReceived(message) {
    received.push({ fn: 'handleMessageReceived', arg: message });
    var action = message && message.action ? message.action : typeof message;
    var body = message && typeof message.body === 'string' ? message.body : '';
    if (action === 'TEXT_QUERY' || action === 'TEXT_RENDER') {
      try { var b = JSON.parse(body); if (b && b.content) { show(b.content); return; } } catch (e) {}
    }
    show('message: ' + action);
  }
  // A command from native code: {"type": ..., "message": ...}.
  function handleCommandReceived(command) {
    received.push({ fn: 'handleCommandReceived', arg: command });
    if (!command) return;
    if (command.type === 'ONINIT') { show('ready'); return; }
    show('command: ' + command.type + ' ' + JSON.stringify(command.message));
  }
  function ask() {
    var input = document.getElementById('text');
    if (!input.value) return;
    post('message', JSON.stringify({ action: 'TEXT_QUERY', body: input.value,
                                     requestId: String(Date.now()) }));
    input.value = '';
  }
  document.getElementById('ask').onclick = ask;
  document.getElementById('text').addEventListener('keydown', function (ev) {
    if (ev.key === 'Enter') ask();
  });
  document.getElementById('mute').onclick = function () {
    muted = !muted;
    this.className = muted ? 'on' : '';
    post('mute', muted);
  };
  document.getElementById('more').onclick = function () {
    document.getElementById('debug').classList.toggle('shown');
  };
  // Every message type native code understands, with a content to send when the field above
  // the buttons is empty.
  var types = [
    ['message', function () { return JSON.stringify({ action: 'TEXT_RENDER', body: '你好',
                                                      requestId: String(Date.now()) }); }],
    ['link', 'https://example.org/'], ['mute', true], ['digitalHumanMute', true],
    ['pause', true], ['subscribeStreaming', JSON.stringify({ state: true, message: 'user-1' })],
    ['publishAudioStreaming', true], ['publishVideoStreaming', true], ['exit', undefined],
    ['error', 'widget error'], ['unload', undefined], ['onload', undefined],
    ['faceRecognition', undefined], ['cameraRecognition', undefined],
    ['onCommand', { command: 'hello' }], ['resetAudioDevice', undefined],
    ['reboot', JSON.stringify({ appId: 'app-1', appKey: 'key-1' })]
  ];
  types.forEach(function (entry) {
    var button = document.createElement('button');
    button.textContent = entry[0];
    button.onclick = function () {
      var field = document.getElementById('content').value;
      var content = entry[1];
      if (field) { try { content = JSON.parse(field); } catch (e) { content = field; } }
      else if (typeof content === 'function') content = content();
      post(entry[0], content);
    };
    document.getElementById('debug').appendChild(button);
  });
  if (/[?&#]debug\b/.test(location.href)) document.getElementById('debug').classList.add('shown');
  window.addEventListener('load', function () { post('onload', ''); });
  window.addEventListener('unload', function () { post('unload', ''); });
</script>
</body>
</html>
)HTML";
  // The reference stays valid until static objects are destroyed at exit, so callers need no copy
  // while the program runs.
  return page;
}

}  // namespace dhsim
