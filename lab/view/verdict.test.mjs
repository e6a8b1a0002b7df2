// A graded case's page (ixolab conform --html) in headless Chromium: its title
// and reasons from the log's summary, shown as text, and the failing frame's
// event selected and marked when the page opens.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { chromium } from 'playwright-core';
import { readLog } from './logs.mjs';

const browserPath = process.env.IXOTCP_CHROMIUM || '/usr/bin/chromium';
const base = process.env.IXOTCP_VIEW_VERDICT;
const skip = !existsSync(browserPath) ? `no Chromium at ${browserPath} (scripts/deps.sh installs it)`
  : !base ? 'no verdict page given (run_tests.sh makes it)' : false;

test('a graded case opens on its failing frame, with its verdict', { skip }, async () => {
  const verdict = readLog(base + '.qlog').header.trace['ixotcp:summary'].verdict;
  const browser = await chromium.launch({ executablePath: browserPath, args: ['--disable-gpu', '--no-first-run'] });
  try {
    const page = await browser.newPage({ viewport: { width: 1400, height: 1000 } });
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto('file://' + base + '.html');
    await page.waitForSelector('body[data-ready="1"]', { timeout: 10000 });
    const seen = await page.evaluate(() => ({
      title: document.title,
      lines: [...document.querySelectorAll('#verdict p')].map((p) => p.textContent),
      markup: document.querySelectorAll('#verdict b, #verdict i, h1 b').length,
      hidden: document.getElementById('verdict').hidden,
      selected: Number(document.body.dataset.selected),
      marked: [...document.querySelectorAll('.marked')].map((m) => ({ arrow: m.hasAttribute('data-a'),
        selected: m.classList.contains('sel') })),
      noFigures: document.getElementById('notes').textContent.includes('carries no figures'),
    }));
    assert.deepEqual(errors, []);
    assert.equal(seen.title, 'gina, client-lines: FAIL <b>');
    assert.equal(seen.hidden, false);
    assert.deepEqual(seen.lines, verdict.lines);
    assert.equal(seen.markup, 0, 'a reason is text, never markup');
    assert.equal(seen.selected, verdict.event);
    // The event is a datagram sent: its arrow is the one marked, and the one selected.
    assert.deepEqual(seen.marked, [{ arrow: true, selected: true }]);
    assert.equal(seen.noFigures, false, 'a case page is no run without figures');
  } finally {
    await browser.close();
  }
});
