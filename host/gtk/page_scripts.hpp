#pragma once
// The two halves of the page channel. The page's half gives the page
// `window.quarn`; the isolated half alone can reach the native handler, adds
// what the page cannot forge (its frame's own origin and address) and passes
// answers and events back. Only strings cross between the two worlds.
namespace quarn_desktop::host::gtk {

inline constexpr const char* kIsolatedWorld = "quarn";
inline constexpr const char* kHandlerName = "quarn";

inline constexpr const char* kPageWorldScript = R"JS((() => {
  if (window.quarn) return;
  const pending = new Map();
  const handlers = new Map();
  let nextCall = 1;
  let nextHandler = 1;
  const fire = (type, detail) => document.dispatchEvent(new CustomEvent(type, { detail }));
  const invoke = (command, args) => new Promise((resolve, reject) => {
    let text;
    try {
      text = JSON.stringify(args === undefined ? {} : args);
    } catch (error) {
      reject(String(error));
      return;
    }
    const id = nextCall++;
    pending.set(id, { resolve, reject });
    fire('quarn:request', JSON.stringify([id, String(command), text === undefined ? '{}' : text]));
  });
  // An answer is "<id>:<1 or 0><JSON text>", the native reply as it came:
  // its JSON is parsed once, here, however large it is.
  document.addEventListener('quarn:answer', (event) => {
    const text = event.detail;
    if (typeof text !== 'string') return;
    const colon = text.indexOf(':');
    if (colon < 1) return;
    const id = Number(text.slice(0, colon));
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    const json = text.slice(colon + 2);
    let value;
    try { value = JSON.parse(json); } catch (_) { value = json; }
    (text.charAt(colon + 1) === '1' ? call.resolve : call.reject)(value);
  });
  document.addEventListener('quarn:event', (event) => {
    if (typeof event.detail !== 'string') return;
    let message;
    try { message = JSON.parse(event.detail); } catch (_) { return; }
    let payload;
    try { payload = JSON.parse(message[1]); } catch (_) { return; }
    for (const [id, entry] of Array.from(handlers)) {
      if (entry.event !== message[0]) continue;
      try { entry.handler({ event: message[0], id, payload }); } catch (error) { setTimeout(() => { throw error; }); }
    }
  });
  const listen = (name, handler) => {
    const event = String(name);
    const id = nextHandler++;
    handlers.set(id, { event, handler });
    return invoke('plugin:event|listen', { event, handler: id }).then(() => () => {
      if (!handlers.delete(id)) return Promise.resolve();
      return invoke('plugin:event|unlisten', { event, eventId: id }).then(() => undefined, () => undefined);
    }, (error) => {
      handlers.delete(id);
      throw error;
    });
  };
  // Links meant for a new window (target _blank, or Ctrl/Shift held) open in
  // the system's default handler instead of the page.
  document.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.altKey || event.metaKey) return;
    const link = event.target && event.target.closest ? event.target.closest('a[href]') : null;
    if (!link) return;
    if (link.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try { url = new URL(link.href, document.baseURI); } catch (_) { return; }
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
    event.preventDefault();
    invoke('plugin:opener|open_url', { url: url.href }).catch(() => {});
  });
  // The page's alert and confirm become calls of the dialog commands, which
  // the permission table decides on like any other: refused, no dialog shows,
  // alert returns at once and the promise confirm gives fails with the refusal.
  window.alert = function alert(message) {
    invoke('plugin:dialog|message', { message: String(message) }).catch(() => {});
  };
  window.confirm = function confirm(message) {
    return invoke('plugin:dialog|confirm', { message: String(message) });
  };
  Object.defineProperty(window, 'quarn', {
    value: Object.freeze({ invoke, listen }),
    enumerable: false, configurable: false, writable: false,
  });
})();)JS";

inline constexpr const char* kIsolatedWorldScript = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quarn;
  const fire = (type, detail) => document.dispatchEvent(new CustomEvent(type, { detail }));
  // The reply text is passed on untouched; strings cross worlds without a copy.
  const answer = (id, reply) => fire('quarn:answer', id + ':' + reply);
  document.addEventListener('quarn:request', (event) => {
    if (typeof event.detail !== 'string') return;
    let request;
    try { request = JSON.parse(event.detail); } catch (_) { return; }
    if (!Array.isArray(request) || !Number.isSafeInteger(request[0]) || typeof request[1] !== 'string' ||
        typeof request[2] !== 'string') return;
    const id = request[0];
    // Every call gets an answer, also where the native side cannot be reached.
    if (!handler) { answer(id, '0' + JSON.stringify('the desktop bridge is not available in this frame')); return; }
    const message = JSON.stringify({
      command: request[1], args: request[2],
      origin: self.origin, href: location.href, top: window === window.top,
    });
    handler.postMessage(message).then(
      (reply) => answer(id, typeof reply === 'string' ? reply : '0' + JSON.stringify('the desktop bridge gave no answer')),
      (error) => answer(id, '0' + JSON.stringify(String((error && error.message) || error))));
  });
  window.__quarnDeliver = (text) => fire('quarn:event', text);
})();)JS";

}  // namespace quarn_desktop::host::gtk
