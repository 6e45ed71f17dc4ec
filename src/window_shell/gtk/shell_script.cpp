#include "src/window_shell/gtk/shell_script.h"

namespace ws::gtk {

namespace {

// Everything the invoke function uses is taken when the document starts,
// before any page script runs. The message text is put together by string
// concatenation, so no page-reachable function (a toJSON, a replaced
// stringify) ever receives an object that holds the token.
constexpr std::string_view TEMPLATE = R"JS((function () {
  "use strict";
  var TOKEN = "@TOKEN@";
  var wk = window.webkit;
  var handlers = wk && wk.messageHandlers;
  var handler = handlers && handlers["@HANDLER@"];
  if (!handler || typeof handler.postMessage !== "function") return;
  var post = handler.postMessage;
  var apply = Reflect.apply;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var PromiseCtor = Promise;
  var then = Promise.prototype.then;
  var freeze = Object.freeze;
  var defineProperty = Object.defineProperty;
  var loc = window.location;
  var hrefDescriptor = Object.getOwnPropertyDescriptor(loc, "href");
  var hrefGet = hrefDescriptor && hrefDescriptor.get;
  var ErrorCtor = Error;
  function here() {
    return hrefGet ? apply(hrefGet, loc, []) : "" + loc.href;
  }
  function invoke(cmd, args) {
    return new PromiseCtor(function (resolve, reject) {
      var name = stringify(cmd);
      var body = args === undefined ? undefined : stringify(args);
      var message = "{\"t\":\"" + TOKEN + "\",\"o\":" + stringify(here()) +
        ",\"c\":" + (name === undefined ? "null" : name) +
        (body === undefined ? "" : ",\"a\":" + body) + "}";
      apply(then, apply(post, handler, [message]), [
        function (reply) {
          try {
            resolve(reply === undefined ? null : parse(reply));
          } catch (e) {
            reject(e);
          }
        },
        function (error) {
          reject(error instanceof ErrorCtor ? error.message : error);
        }
      ]);
    });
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
