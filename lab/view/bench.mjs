// The viewer's speed, measured (not a test): how long a page takes to open with
// its ladder drawn, and how long a step takes, in headless Chromium.
//   node lab/view/bench.mjs PAGE.html [STEPS]
// Prints the page's size and events, the time from navigation to the ladder
// drawn, the time a switch of view takes, and the mean and largest time of
// STEPS steps (→), each from the key to the next frame painted.
import { chromium } from 'playwright-core';
import { statSync } from 'node:fs';
import { resolve } from 'node:path';

const [page_path, steps_arg] = process.argv.slice(2);
if (!page_path) {
  console.error('usage: node lab/view/bench.mjs PAGE.html [STEPS]');
  process.exit(2);
}
const steps = Number(steps_arg || 200);
const browser = await chromium.launch({
  executablePath: process.env.IXOTCP_CHROMIUM || '/usr/bin/chromium',
  args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
});
const opens = [];
for (let k = 0; k < 5; k++) {
  const page = await browser.newPage({ viewport: { width: 1400, height: 1000 } });
  await page.goto('file://' + resolve(page_path));
  await page.waitForSelector('body[data-ready="1"]');
  opens.push(await page.evaluate(() => Number(document.body.dataset.readyMs)));
  if (k < 4) await page.close();
  else {
    const times = await page.evaluate(async (n) => {
      const out = [];
      window.ixotcpViewer.select(0);
      const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
      await frame();
      for (let i = 0; i < n; i++) {
        const t = performance.now();
        document.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowRight', bubbles: true }));
        await frame();
        out.push(performance.now() - t);
      }
      return out;
    }, steps);
    // A switch between the two views, from the click to the next frame painted: at
    // the opening's window of time, and with the whole run in sight.
    const switches = await page.evaluate(async () => {
      const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
      const one = async (id) => { const t = performance.now(); document.getElementById(id).click(); await frame(); return performance.now() - t; };
      const out = {};
      for (const where of ['opening', 'whole run']) {
        if (where === 'whole run') { document.getElementById('fit').click(); await frame(); }
        const to = [], back = [];
        for (let k = 0; k < 5; k++) { to.push(await one('view-tseq')); back.push(await one('view-ladder')); }
        out[where] = [Math.max(...to), Math.max(...back)];
      }
      return out;
    });
    const events = await page.evaluate(() => window.ixotcpViewer.events);
    const mean = times.reduce((a, b) => a + b, 0) / times.length;
    opens.sort((a, b) => a - b);
    console.log(`${page_path}: ${(statSync(page_path).size / 1e6).toFixed(1)} MB, ${events} events`);
    console.log(`open to ladder drawn: median ${opens[2].toFixed(0)} ms of 5 (${opens.map((o) => o.toFixed(0)).join(', ')})`);
    for (const where in switches)
      console.log(`switch, ${where}: to the time-sequence view ${switches[where][0].toFixed(1)} ms, back to the ladder ${switches[where][1].toFixed(1)} ms (largest of 5)`);
    console.log(`step: mean ${mean.toFixed(1)} ms, largest ${Math.max(...times).toFixed(1)} ms over ${steps} steps`);
  }
}
await browser.close();
