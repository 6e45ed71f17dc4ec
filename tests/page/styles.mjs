// The style texts the notices carry, as the shell's users see them.
export const STYLES = {
  strip:
    "position:fixed;right:16px;bottom:16px;z-index:2147483647;display:flex;gap:12px;align-items:center;padding:10px 12px 10px 16px;border-radius:12px;background:#16181D;color:#fff;font:14px Pretendard,system-ui,sans-serif;box-shadow:0 8px 24px rgb(0 0 0/.25)",
  stripButton:
    "border:0;border-radius:8px;padding:6px 12px;background:#2B59C3;color:#fff;font:inherit;font-weight:600;cursor:pointer",
  login:
    "position:fixed;left:50%;top:24px;transform:translateX(-50%);z-index:2147483647;width:min(440px,calc(100vw - 32px));box-sizing:border-box;padding:16px;border-radius:12px;background:#fff;color:#16181D;font:14px/1.5 Pretendard,system-ui,sans-serif;box-shadow:0 8px 24px rgb(0 0 0/.18);border:1px solid #E4E6EB",
  loginHeading: "display:block;font-size:16px;margin-bottom:4px",
  loginText: "margin:0 0 12px;color:#5B606B",
  loginRow: "display:flex;gap:8px;justify-content:flex-end;flex-wrap:wrap",
  loginMainButton:
    "border:0;border-radius:8px;padding:8px 14px;font:inherit;font-weight:600;cursor:pointer;background:#2B59C3;color:#fff",
  loginPlainButton:
    "border:0;border-radius:8px;padding:8px 14px;font:inherit;font-weight:600;cursor:pointer;background:#F5F6F8;color:#16181D",
  notice:
    "position:fixed;right:16px;bottom:16px;z-index:2147483647;display:flex;gap:12px;align-items:center;padding:10px 16px;border-radius:12px;background:#16181D;color:#fff;font:14px Pretendard,system-ui,sans-serif;box-shadow:0 8px 24px rgb(0 0 0/.25)",
  noticeLink: "color:#9DB8F0;font-weight:600",
};

// Compares an element's style with the expected text as the engine reads
// that text, so both sides are in the engine's own spelling.
export async function styleMatches(page, selector, expected) {
  return page.evaluate(
    ([sel, text]) => {
      const el = document.querySelector(sel);
      if (!el) return `no element ${sel}`;
      const probe = document.createElement("div");
      probe.style.cssText = text;
      return el.style.cssText === probe.style.cssText ? true : `${el.style.cssText} !== ${probe.style.cssText}`;
    },
    [selector, expected]
  );
}
