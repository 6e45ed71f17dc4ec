// The shell fills the bridge by plain text replacement; these checks keep the
// file fillable and the filled result valid script.
import { test } from "node:test";
import assert from "node:assert/strict";
import vm from "node:vm";
import { bridgeTemplate, fillBridge } from "./harness.mjs";

const count = (text, what) => text.split(what).length - 1;

test("each place of the bridge occurs as often as the shell fills it", () => {
  const template = bridgeTemplate();
  const cases = [
    { place: "{0}", times: 1 },
    { place: "{1}", times: 1 },
    { place: "{2}", times: 1 },
    { place: "{3}", times: 3 },
  ];
  for (const c of cases) {
    assert.equal(count(template, c.place), c.times, `${c.place} occurrences`);
  }
  assert.equal(count(template, '"{0}"'), 1, "the platform text stands between double quotes");
});

test("the filled bridge is valid script for plain and awkward versions", () => {
  const versions = ["1.0.10", 'a"b\\c', "</script>", "\u2028x", "{3}", ""];
  for (const v of versions) {
    const filled = fillBridge(bridgeTemplate(), v);
    assert.doesNotThrow(() => new vm.Script(filled), `version ${JSON.stringify(v)}`);
    assert.equal(count(filled, JSON.stringify(v)) >= 3, true, `version ${JSON.stringify(v)} appears three times`);
    assert.match(filled, /platform: "linux"/);
    assert.match(filled, /frameless: false/);
  }
});

test("the bridge is one anonymous function that runs at once", () => {
  const filled = fillBridge(bridgeTemplate());
  // Run it against an empty stand-in global: it must stop at once when the
  // page object is already there, touching nothing else.
  const sandbox = { window: { YeltDesktop: { mine: true } } };
  vm.runInNewContext(filled, sandbox);
  assert.deepEqual(Object.keys(sandbox.window), ["YeltDesktop"]);
  assert.deepEqual(sandbox.window.YeltDesktop, { mine: true });
  assert.deepEqual(Object.keys(sandbox).sort(), ["window"], "no names leak into the global scope");
});
