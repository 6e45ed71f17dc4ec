#include "src/window_shell/gtk/shell_script.h"

namespace ws::gtk {

namespace {

// Everything the invoke function uses is taken when the document starts,
// before any page script runs, and bound where it would otherwise be called
// through an array of arguments each time. The message text is put together
// by string concatenation, so no page-reachable function (a toJSON, a
// replaced stringify) ever receives an object that holds the token. The
// reply is read in the handlers of the message's own promise, with no second
// promise around it.
constexpr std::string_view TEMPLATE = R"JS((function () {
  "use strict";
  var TOKEN = "@TOKEN@";
  var wk = window.webkit;
  var handlers = wk && wk.messageHandlers;
  var handler = handlers && handlers["@HANDLER@"];
  if (!handler || typeof handler.postMessage !== "function") return;
  var apply = Reflect.apply;
  var bind = Function.prototype.bind;
  var post = apply(bind, handler.postMessage, [handler]);
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var PromiseCtor = Promise;
  var rejected = Promise.reject;
  var then = Promise.prototype.then;
  var freeze = Object.freeze;
  var defineProperty = Object.defineProperty;
  var loc = window.location;
  var hrefDescriptor = Object.getOwnPropertyDescriptor(loc, "href");
  var hrefGet = hrefDescriptor && hrefDescriptor.get;
  var href = hrefGet ? apply(bind, hrefGet, [loc]) : null;
  var ErrorCtor = Error;
  var HEAD = "{\"t\":\"" + TOKEN + "\",\"o\":";
  // The address and the command name as JSON text, written again only when
  // they have changed: a page calls from one address many times, and calls
  // few commands.
  var lastAddress = null;
  var lastAddressText = "";
  function here() {
    var address = href ? href() : "" + loc.href;
    if (address !== lastAddress) {
      lastAddressText = stringify(address);
      lastAddress = address;
    }
    return lastAddressText;
  }
  var lastCommand = null;
  var lastCommandText = "";
  function nameText(cmd) {
    if (typeof cmd !== "string") return stringify(cmd);
    if (cmd !== lastCommand) {
      lastCommandText = stringify(cmd);
      lastCommand = cmd;
    }
    return lastCommandText;
  }
  // The last message and the texts it was made of. A page repeats a call (a
  // window's state, an empty argument object) often; posting the very string
  // it posted before spares the engine building, flattening and hashing a
  // new one and collecting the old, which costs more than the call's script.
  var sentAddress = null;
  var sentName = null;
  var sentBody = null;
  var sentMessage = "";
  function answer(reply) {
    return reply === undefined ? null : parse(reply);
  }
  function refusal(error) {
    throw error instanceof ErrorCtor ? error.message : error;
  }
  var settle = [answer, refusal];
  function invoke(cmd, args) {
    try {
      var name = nameText(cmd);
      var body = args === undefined ? undefined : stringify(args);
      var address = here();
      if (address !== sentAddress || name !== sentName || body !== sentBody) {
        sentMessage = HEAD + address +
          ",\"c\":" + (name === undefined ? "null" : name) +
          (body === undefined ? "" : ",\"a\":" + body) + "}";
        sentAddress = address;
        sentName = name;
        sentBody = body;
      }
      return apply(then, post(sentMessage), settle);
    } catch (e) {
      return apply(rejected, PromiseCtor, [e]);
    }
  }
  defineProperty(window, "@OBJECT@", {
    value: freeze({ invoke: invoke }),
    writable: false,
    configurable: false,
    enumerable: false
  });
})();
)JS";

void replace_all(std::string& text, std::string_view what, std::string_view with) {
    for (size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

}  // namespace

std::string shell_script(std::string_view token) {
    std::string script(TEMPLATE);
    replace_all(script, "@HANDLER@", INVOKE_HANDLER_NAME);
    replace_all(script, "@OBJECT@", SHELL_OBJECT_NAME);
    replace_all(script, "@TOKEN@", token);
    return script;
}

}  // namespace ws::gtk
