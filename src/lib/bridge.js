// yeltOS page bridge. Runs at the start of every document in a window's main
// frame, before the page's own scripts. The shell fills the four numbered
// places with the platform text, the frameless flag, the idle threshold in
// milliseconds and the version as a JSON string; nothing else in this file may
// be written as a digit 0 to 3 between braces.
(function () {
  "use strict";

  // A reload, or a second injection into the same document, must leave the
  // first copy in charge.
  if (window.YeltDesktop) return;

  var noop = function () {};

  // ----- calling the shell -------------------------------------------------

  // Never throws: a page that lost the shell (or never had it) gets a rejected
  // promise, so every member falls back to its documented answer.
  var invoke = function (command, args) {
    try {
      var shell = window.__yeltShell;
      if (!shell || typeof shell.invoke !== "function") {
        return Promise.reject(new Error("yeltOS shell is not available"));
      }
      return Promise.resolve(shell.invoke(command, args || {}));
    } catch (e) {
      return Promise.reject(e);
    }
  };

  // Starts a command whose answer and failure nobody waits for.
  var fire = function (command, args) {
    invoke(command, args).then(noop, noop);
  };

  // Text form of a page value; missing values are the empty text.
  var text = function (v) {
    if (v === undefined || v === null) return "";
    try {
      return String(v);
    } catch (e) {
      return "";
    }
  };

  // Cuts to at most n UTF-16 units without leaving half of a surrogate pair,
  // which would reach the shell as U+FFFD.
  var cut = function (s, n) {
    if (s.length <= n) return s;
    var c = s.charCodeAt(n - 1);
    return s.slice(0, c >= 0xd800 && c <= 0xdbff ? n - 1 : n);
  };

  var downloadId = function (v) {
    return v ? cut(text(v), 36) : "";
  };

  var badgeCount = function (n) {
    var v;
    try {
      v = Math.floor(Number(n));
    } catch (e) {
      v = 0;
    }
    if (v !== v) v = 0;
    return Math.min(9999, Math.max(0, v));
  };

  // Where new elements go: the body, or the root element while there is no
  // body yet. Before even the root element exists they wait for the parser.
  var waiting = [];
  var attach = function (el) {
    var parent = document.body || document.documentElement;
    if (parent) {
      parent.appendChild(el);
      return;
    }
    waiting.push(el);
    if (waiting.length === 1) {
      document.addEventListener("DOMContentLoaded", function () {
        var all = waiting;
        waiting = [];
        all.forEach(attach);
      });
    }
  };
  var findById = function (id) {
    if (document.getElementById(id)) return true;
    return waiting.some(function (el) {
      return el.id === id;
    });
  };

  // ----- the page object ---------------------------------------------------

  var desk = {
    platform: "{0}",
    frameless: {1},
    winMin: function () {
      fire("win_min");
    },
    winMaxToggle: function () {
      fire("win_max_toggle");
    },
    winClose: function () {
      fire("win_close");
    },
    winDrag: function () {
      fire("win_drag");
    },
    winMaxed: function () {
      return invoke("win_state").then(null, function () {
        return false;
      });
    },
    setBadge: function (n) {
      return invoke("badge", { n: badgeCount(n) }).then(null, function () {
        return undefined;
      });
    },
    downloaded: function (f) {
      return invoke("dl_has", { id: downloadId(f) }).then(null, function () {
        return false;
      });
    },
    showInFolder: function (f) {
      fire("dl_show", { id: downloadId(f) });
    },
    openFile: function (f) {
      fire("dl_open", { id: downloadId(f) });
    },
    openFolder: function (f) {
      fire("dl_show_last", { id: downloadId(f) });
    },
    onDownloaded: function (cb) {
      var listener = function (e) {
        var d = (e && e.detail) || {};
        var hasId = d.fileId !== undefined && d.fileId !== null && d.fileId !== "";
        if (typeof cb !== "function") return;
        cb({
          name: text(d.name),
          fileId: hasId ? downloadId(d.fileId) : null,
        });
      };
      window.addEventListener("yelt-desktop-downloaded", listener);
      return function () {
        window.removeEventListener("yelt-desktop-downloaded", listener);
      };
    },
    downloadPrefs: function () {
      return invoke("dl_prefs").then(null, function () {
        return null;
      });
    },
    chooseDownloadFolder: function () {
      return invoke("dl_choose").then(null, function () {
        return null;
      });
    },
    resetDownloadFolder: function () {
      return invoke("dl_reset").then(null, function () {
        return null;
      });
    },
    setAskEachDownload: function (on) {
      return invoke("dl_ask", { on: !!on }).then(null, function () {
        return null;
      });
    },
  };
  window.YeltDesktop = desk;

  // ----- standard web functions, answered by the shell ----------------------

  navigator.setAppBadge = function (n) {
    desk.setBadge(n === undefined || n === null ? 1 : n);
    return Promise.resolve();
  };
  navigator.clearAppBadge = function () {
    desk.setBadge(0);
    return Promise.resolve();
  };

  var ICON_SIZE = 96;

  class YeltNotification extends EventTarget {
    constructor(title, options) {
      super();
      var o = options || {};
      var data = o.data || {};
      var msg = {
        title: cut(text(title), 200),
        body: cut(text(o.body), 500),
        url: text(data.url),
        icon: null,
      };
      var iconSrc = text(o.icon);
      var sent = false;
      var send = function (icon) {
        if (sent) return;
        sent = true;
        msg.icon = icon;
        fire("notify", msg);
      };
      // Only the page's own paths are fetched; a full address would make the
      // page load an image from anywhere just to show a notification.
      if (iconSrc.charAt(0) !== "/") {
        send(null);
        return;
      }
      var img = new Image();
      img.onerror = function () {
        send(null);
      };
      img.onload = function () {
        try {
          var canvas = document.createElement("canvas");
          canvas.width = ICON_SIZE;
          canvas.height = ICON_SIZE;
          var w = img.naturalWidth;
          var h = img.naturalHeight;
          var s = Math.min(w, h);
          canvas.getContext("2d").drawImage(img, (w - s) / 2, (h - s) / 2, s, s, 0, 0, ICON_SIZE, ICON_SIZE);
          // A picture from another origin taints the surface and toBlob throws.
          canvas.toBlob(function (blob) {
            if (!blob) {
              send(null);
              return;
            }
            blob.arrayBuffer().then(
              function (buf) {
                send(Array.from(new Uint8Array(buf)));
              },
              function () {
                send(null);
              }
            );
          }, "image/png");
        } catch (e) {
          send(null);
        }
      };
      img.src = iconSrc;
    }

    close() {}

    static get permission() {
      return "granted";
    }

    static requestPermission(cb) {
      if (typeof cb === "function") cb("granted");
      return Promise.resolve("granted");
    }
  }
  window.Notification = YeltNotification;

  // ----- new windows and links ---------------------------------------------

  // Web addresses go to the shell, which decides between a chat window and
  // the user's browser; everything else stays with the engine.
  var route = function (address) {
    var url;
    try {
      url = new URL(text(address), location.href);
    } catch (e) {
      return false;
    }
    if (url.protocol !== "http:" && url.protocol !== "https:") return false;
    fire("open_link", { url: url.href });
    return true;
  };

  var previousOpen = window.open;
  window.open = function (u) {
    if (u !== undefined && u !== null && u !== "" && route(u)) return null;
    return previousOpen.apply(window, arguments);
  };

  var blankLink = function (node) {
    for (var n = node; n; n = n.parentNode) {
      if (n.nodeType !== 1) continue;
      if ((n.localName === "a" || n.localName === "area") && n.getAttribute("target") === "_blank") {
        return n;
      }
    }
    return null;
  };

  window.addEventListener(
    "click",
    function (e) {
      var link = blankLink(e.target);
      if (!link) return;
      var href = typeof link.href === "string" ? link.href : link.getAttribute("href");
      if (href && route(href)) e.preventDefault();
    },
    true
  );

  // ----- reload keys -------------------------------------------------------

  window.addEventListener(
    "keydown",
    function (e) {
      var k = e.key;
      var reloadChord = (e.ctrlKey || e.metaKey) && !e.altKey && (k === "r" || k === "R");
      if (k !== "F5" && !reloadChord) return;
      e.preventDefault();
      fire("check_update");
      location.reload();
    },
    true
  );

  // ----- update strip ------------------------------------------------------

  var STRIP_STYLE =
    "position:fixed;right:16px;bottom:16px;z-index:2147483647;display:flex;gap:12px;align-items:center;" +
    "padding:10px 12px 10px 16px;border-radius:12px;background:#16181D;color:#fff;" +
    "font:14px Pretendard,system-ui,sans-serif;box-shadow:0 8px 24px rgb(0 0 0/.25)";
  var STRIP_BUTTON_STYLE =
    "border:0;border-radius:8px;padding:6px 12px;background:#2B59C3;color:#fff;font:inherit;" +
    "font-weight:600;cursor:pointer";

  window.__yeltUpdate = function (ver) {
    window.__yeltUpdVer = ver;
    if (findById("yelt-upd")) return;
    var strip = document.createElement("div");
    strip.id = "yelt-upd";
    strip.setAttribute("role", "status");
    strip.style.cssText = STRIP_STYLE;
    var note = document.createElement("span");
    note.textContent = "새 판 " + cut(text(ver), 20) + " · 쉬는 동안 알아서 바뀝니다";
    var button = document.createElement("button");
    button.type = "button";
    button.textContent = "지금 바로";
    button.style.cssText = STRIP_BUTTON_STYLE;
    button.addEventListener("click", function () {
      button.disabled = true;
      // On success the shell restarts into the new version; the button
      // stays off so the install is not asked for twice.
      invoke("update_now").then(noop, function () {
        button.disabled = false;
      });
    });
    strip.appendChild(note);
    strip.appendChild(button);
    attach(strip);
  };

  // ----- login continuation dialog -----------------------------------------

  var LOGIN_STYLE =
    "position:fixed;left:50%;top:24px;transform:translateX(-50%);z-index:2147483647;" +
    "width:min(440px,calc(100vw - 32px));box-sizing:border-box;padding:16px;border-radius:12px;" +
    "background:#fff;color:#16181D;font:14px/1.5 Pretendard,system-ui,sans-serif;" +
    "box-shadow:0 8px 24px rgb(0 0 0/.18);border:1px solid #E4E6EB";
  var LOGIN_HEADING_STYLE = "display:block;font-size:16px;margin-bottom:4px";
  var LOGIN_TEXT_STYLE = "margin:0 0 12px;color:#5B606B";
  var LOGIN_ROW_STYLE = "display:flex;gap:8px;justify-content:flex-end";
  var LOGIN_BUTTON_STYLE = "border:0;border-radius:8px;padding:8px 14px;font:inherit;font-weight:600;cursor:pointer;";
  var LOGIN_MAIN_COLOURS = "background:#2B59C3;color:#fff";
  var LOGIN_PLAIN_COLOURS = "background:#F5F6F8;color:#16181D";

  var copyAddress = function (button, url) {
    var markCopied = function () {
      button.textContent = "복사했어요 ✓";
    };
    var viaCopyCommand = function () {
      var area = document.createElement("textarea");
      area.value = url;
      area.setAttribute("readonly", "");
      // Fixed in place so selecting it does not scroll the page.
      area.style.position = "fixed";
      area.style.top = "0";
      area.style.left = "0";
      area.style.opacity = "0";
      attach(area);
      area.select();
      try {
        document.execCommand("copy");
        markCopied();
      } catch (e) {
        // The button keeps its text: the user sees that nothing was copied.
      }
      area.remove();
    };
    var clip = navigator.clipboard;
    if (!clip || typeof clip.writeText !== "function") {
      viaCopyCommand();
      return;
    }
    var writing;
    try {
      writing = Promise.resolve(clip.writeText(url));
    } catch (e) {
      writing = Promise.reject(e);
    }
    writing.then(markCopied, viaCopyCommand);
  };

  window.__yeltLogin = function (address) {
    var url = text(address);
    if (url.indexOf("https://") !== 0 || findById("yelt-login")) return;
    var dialog = document.createElement("div");
    dialog.id = "yelt-login";
    dialog.setAttribute("role", "dialog");
    dialog.style.cssText = LOGIN_STYLE;
    var heading = document.createElement("b");
    heading.textContent = "브라우저에서 로그인 이어 하기";
    heading.style.cssText = LOGIN_HEADING_STYLE;
    var para = document.createElement("p");
    para.textContent =
      "브라우저가 안 열렸다면 주소를 복사해 브라우저 주소 칸에 붙여 넣거나, 카카오 · 네이버는 앱 안에서 바로 로그인할 수 있어요.";
    para.style.cssText = LOGIN_TEXT_STYLE;
    var row = document.createElement("div");
    row.style.cssText = LOGIN_ROW_STYLE;
    row.style.flexWrap = "wrap";
    var buttons = [
      ["주소 복사", function (button) {
        copyAddress(button, url);
      }],
      ["다시 열기", function () {
        fire("open_link", { url: url });
      }],
      ["앱 안에서 카카오로", function () {
        fire("login_in_app", { provider: "kakao" });
      }],
      ["앱 안에서 네이버로", function () {
        fire("login_in_app", { provider: "naver" });
      }],
      ["닫기", function () {
        dialog.remove();
      }],
    ];
    buttons.forEach(function (entry, i) {
      var button = document.createElement("button");
      button.type = "button";
      button.textContent = entry[0];
      button.style.cssText = LOGIN_BUTTON_STYLE + (i === 0 ? LOGIN_MAIN_COLOURS : LOGIN_PLAIN_COLOURS);
      button.addEventListener("click", function () {
        entry[1](button);
      });
      row.appendChild(button);
    });
    dialog.appendChild(heading);
    dialog.appendChild(para);
    dialog.appendChild(row);
    attach(dialog);
  };

  // ----- idle report -------------------------------------------------------

  var IDLE_REPORT_EVERY_MS = 60000;
  var lastActivity = Date.now();
  ["keydown", "pointerdown", "pointermove", "wheel", "touchstart"].forEach(function (type) {
    window.addEventListener(
      type,
      function () {
        lastActivity = Date.now();
      },
      { capture: true, passive: true }
    );
  });

  // A call or a screen share in progress must never be cut by an install.
  var streams = new Set();
  var media = navigator.mediaDevices;
  if (media) {
    ["getUserMedia", "getDisplayMedia"].forEach(function (name) {
      var previous = media[name];
      if (typeof previous !== "function") return;
      media[name] = function () {
        return Promise.resolve(previous.apply(this, arguments)).then(function (stream) {
          streams.add(stream);
          return stream;
        });
      };
    });
  }

  var hasLiveStream = function () {
    var live = false;
    streams.forEach(function (stream) {
      try {
        stream.getTracks().forEach(function (track) {
          if (track.readyState === "live") live = true;
        });
      } catch (e) {
        // Something that is not a stream cannot keep the user busy.
      }
    });
    return live;
  };

  var isBusy = function () {
    if (hasLiveStream()) return true;
    var el = document.activeElement;
    if (!el) return false;
    if ("value" in el && (el.tagName === "TEXTAREA" || el.tagName === "INPUT") && text(el.value).trim() !== "") {
      return true;
    }
    return !!el.isContentEditable && text(el.textContent).trim() !== "";
  };

  var solo = /[?&]solo=1/.test(location.search);

  if (!solo) {
    setInterval(function () {
      if (window.__yeltUpdVer === undefined || window.__yeltUpdVer === null) return;
      // A clock set back must not turn into a negative idle time, which the
      // shell would refuse.
      var idleMs = Math.max(0, Date.now() - lastActivity);
      var busy = isBusy();
      if (!busy && idleMs >= {2}) {
        try {
          localStorage.setItem("yelt.afterUpdate", location.href);
        } catch (e) {
          // Without storage the user lands on the start page after the update.
        }
      }
      fire("update_idle", { idleMs: idleMs, busy: busy });
    }, IDLE_REPORT_EVERY_MS);
  }

  // ----- return after an update and the version notice ---------------------

  var NOTICE_STYLE =
    "position:fixed;right:16px;bottom:16px;z-index:2147483647;display:flex;gap:12px;align-items:center;" +
    "padding:10px 16px;border-radius:12px;background:#16181D;color:#fff;" +
    "font:14px Pretendard,system-ui,sans-serif;box-shadow:0 8px 24px rgb(0 0 0/.25)";
  var NOTICE_LINK_STYLE = "color:#9DB8F0;font-weight:600";
  var NOTICE_SHOWN_MS = 10000;

  var showVersionNotice = function () {
    var notice = document.createElement("div");
    notice.setAttribute("role", "status");
    notice.style.cssText = NOTICE_STYLE;
    var note = document.createElement("span");
    note.textContent = "새 판(" + {3} + ")으로 바꿨어요";
    var link = document.createElement("a");
    link.href = "/changelog";
    link.textContent = "바뀐 것 보기";
    link.style.cssText = NOTICE_LINK_STYLE;
    notice.appendChild(note);
    notice.appendChild(link);
    attach(notice);
    setTimeout(function () {
      notice.remove();
    }, NOTICE_SHOWN_MS);
  };

  try {
    var back = localStorage.getItem("yelt.afterUpdate");
    localStorage.removeItem("yelt.afterUpdate");
    if (!solo && back && back.indexOf(location.origin + "/") === 0 && back !== location.href) {
      location.replace(back);
      return;
    }
    var was = localStorage.getItem("yelt.appVer");
    localStorage.setItem("yelt.appVer", {3});
    if (was && was !== {3} && !solo) {
      window.addEventListener("load", showVersionNotice);
    }
  } catch (e) {
    // Storage is off for this page: no return and no notice.
  }

  // ----- an update already waiting -----------------------------------------

  invoke("update_ready")
    .then(function (ver) {
      if (typeof ver === "string" && ver !== "") window.__yeltUpdate(ver);
    })
    .then(noop, noop);
})();
