// A picture of one view of a page, in headless Chromium, for the docs.
//   node lab/view/shot.mjs PAGE.html OUT.png [ladder|tseq]
// The view shows the whole run ("fit").
import { chromium } from 'playwright-core';
import { resolve } from 'node:path';

const [pagePath, out, view = 'tseq'] = process.argv.slice(2);
if (!pagePath || !out || !['ladder', 'tseq'].includes(view)) {
  console.error('usage: node lab/view/shot.mjs PAGE.html OUT.png [ladder|tseq]');
  process.exit(2);
}
const browser = await chromium.launch({
  executablePath: process.env.IXOTCP_CHROMIUM || '/usr/bin/chromium',
  args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
});
const page = await browser.newPage({ viewport: { width: 1400, height: 1000 } });
await page.goto('file://' + resolve(pagePath));
await page.waitForSelector('body[data-ready="1"]');
await page.click('#fit');
await page.click('#view-' + view);
await page.locator(view === 'tseq' ? '#tseq' : '#ladder').screenshot({ path: out });
await browser.close();
