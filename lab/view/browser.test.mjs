// The viewer's page in headless Chromium (Debian's, driven by playwright-core):
// the fixture's page first, then the pages of real lab runs (run_tests.sh makes
// them). What each page shows is checked against its log, read by the tests.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { inflateSync } from 'node:zlib';
import { chromium } from 'playwright-core';
import { readLog, printedBy, isDatagramOut, pagesFromEnv } from './logs.mjs';

const browserPath = process.env.IXOTCP_CHROMIUM || '/usr/bin/chromium';
const cases = pagesFromEnv();
const skip = !existsSync(browserPath) ? `no Chromium at ${browserPath} (scripts/deps.sh installs it)`
  : cases.length === 0 ? 'no page given (run_tests.sh makes them)' : false;

// Playwright starts it with a fresh profile of its own, and without the sandbox as root.
let browser;
before(async () => {
  if (skip) return;
  browser = await chromium.launch({
    executablePath: browserPath,
    args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--no-first-run'],
  });
});
after(async () => {
  if (browser) await browser.close();
});

// A page opened with everything it tries to fetch and every complaint it makes kept.
async function open(c) {
  const page = await browser.newPage({ viewport: { width: 1400, height: 1000 } });
  const seen = { requests: [], errors: [], dialogs: [], violations: [] };
  const own = 'file://' + c.page;
  page.on('request', (r) => { if (r.url() !== own) seen.requests.push(r.url()); });
  page.on('console', (m) => { if (m.type() === 'error') seen.errors.push(m.text()); });
  page.on('pageerror', (e) => seen.errors.push(String(e)));
  page.on('dialog', (d) => { seen.dialogs.push(d.message()); d.dismiss(); });
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective));
  });
  await page.goto(own);
  await page.waitForSelector('body[data-ready="1"]', { timeout: 10000 });
  return { page, seen };
}

const selected = (page) => page.evaluate(() => Number(document.body.dataset.selected));

// Every text drawn in the ladder (arrows' labels, the given-up and lost marks',
// the time axis', the stretches'): how many pairs lie on each other, by the
// browser's own boxes.
const overlappingTexts = (page) => page.evaluate(() => {
  const boxes = [...document.querySelectorAll('#items text')].map((t) => t.getBBox())
    .filter((b) => b.width > 0).sort((a, b) => a.y - b.y);
  let overlaps = 0;
  for (let i = 0; i < boxes.length; i++)
    for (let j = i + 1; j < boxes.length && boxes[j].y < boxes[i].y + boxes[i].height; j++) {
      const a = boxes[i], b = boxes[j];
      overlaps += a.x < b.x + b.width && b.x < a.x + a.width;
    }
  return { overlaps, texts: boxes.length };
});
// The view's window, in ms, from the position line.
const viewSpan = async (page) => {
  const m = (await page.locator('#position').innerText()).match(/([\d.]+) ms – ([\d.]+) ms/);
  return [Number(m[1]), Number(m[2])];
};
// Both sides at debug 1: the PDU blocks are in the traces.
const traced = (log) => (log.header.trace['ixotcp:settings'] || {}).debug >= 1;

for (const c of skip ? [{ name: 'pages' }] : cases) {
  test(`page of ${c.name}`, { skip }, async (t) => {
    const log = readLog(c.log);
    const E = log.events;
    const { page, seen } = await open(c);

    await t.test('the counters are there before any selection', async () => {
      assert.match(await page.locator('#counters-title').innerText(), /^Counters at the end/);
      const rows = await page.locator('#counters tr').count();
      assert.ok(rows > 2, `${rows} rows of counters`);
      assert.match(await page.locator('#counters').innerText(), /datagrams_sent\s+\d+\s+\d+/);
    });
    await page.click('#fit');

    await t.test('one arrow per datagram put out, the dropped ones crossed', async () => {
      assert.equal(await page.locator('#items .arrow').count(), E.filter(isDatagramOut).length);
      const dropped = E.filter((e) => e.name === 'ixotcp:datagram_dropped').length;
      assert.equal(await page.locator('#items .arrow.dropped').count(), dropped);
      assert.equal(await page.locator('#items .arrow .drop-cross').count(), dropped);
    });

    await t.test('labels never lie on each other, and an arrow drawn on one of the other way keeps its label', async () => {
      const r = await page.evaluate(() => {
        const arrows = [...document.querySelectorAll('#items .arrow')].map((g) => ({
          from: g.classList.contains('from-client') ? 'client' : 'server',
          y: Number(g.querySelector('line').getAttribute('y1')),
          label: g.querySelector('text'),
        }));
        const boxes = arrows.filter((a) => a.label).map((a) => a.label.getBBox());
        let overlaps = 0;
        for (let i = 0; i < boxes.length; i++)
          for (let j = i + 1; j < boxes.length; j++) {
            const a = boxes[i], b = boxes[j];
            overlaps += a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
          }
        // An answer sent back at once starts less than a label's height from what it answers.
        let close = 0, bothLabelled = 0;
        for (let k = 1; k < arrows.length; k++)
          if (arrows[k].from !== arrows[k - 1].from && Math.abs(arrows[k].y - arrows[k - 1].y) < 11) {
            close++;
            bothLabelled += Boolean(arrows[k].label && arrows[k - 1].label);
          }
        return { overlaps, close, bothLabelled };
      });
      assert.equal(r.overlaps, 0, 'labels lying on each other');
      // Every kind of text, the marks of the given-up messages included.
      const all = await overlappingTexts(page);
      assert.equal(all.overlaps, 0, `of ${all.texts} texts, pairs lying on each other`);
      const gaveUp = E.filter((e) => e.name === 'ixotcp:message_outcome' && e.data.outcome === 'loss_accepted').length;
      assert.equal(await page.locator('#items .given-up-mark').count(), gaveUp);
      assert.ok(r.close > 0, 'at the whole run\'s zoom, some answer starts on what it answers');
      // With a 2 ms cycle (l5) the whole run's zoom is crowded: a pair's neighbours may take both
      // places. The fixture and the 20 ms run leave room, as conform's long cycles do.
      if (c.name !== 'l5')
        assert.ok(r.bothLabelled > 0, `of ${r.close} arrows drawn on one of the other way, none keeps its label`);
    });

    await t.test('clicking an arrow shows its fields and what both sides printed for it', async () => {
      // A message's first send (a re-send prints no PDU block, only that it is one), that arrived:
      // the sender printed for its send, the receiver for its arrival.
      const first = new Set();
      let fresh = false;
      E.forEach((e, i) => {
        if (e.vantage_point !== 'client') return;
        if (e.name === 'ixotcp:message_started') fresh = true;
        else if (isDatagramOut(e) && e.data.pdu && e.data.pdu.label.startsWith('DATA')) {
          if (fresh && e.name === 'ixotcp:datagram_sent') first.add(i);
          fresh = false;
        }
      });
      const k = E.findIndex((e, i) => first.has(i) &&
        e.printed && E.slice(i + 1).some((r) => r.name === 'ixotcp:datagram_received' && r.vantage_point === 'server' &&
          r.data.raw.slice(0, 30) === e.data.raw.slice(0, 30) && r.printed));
      assert.ok(k >= 0, 'the log has a data PDU that arrived');
      const sent = E[k];
      const arrived = E.slice(k + 1).find((r) => r.name === 'ixotcp:datagram_received' && r.vantage_point === 'server' &&
        r.data.raw.slice(0, 30) === sent.data.raw.slice(0, 30));
      await page.evaluate((i) => window.ixotcpViewer.select(i), k);
      await page.locator('#items .arrow.sel .hit').dispatchEvent('click');
      assert.equal(await selected(page), k);
      const fields = await page.locator('#fields').innerText();
      assert.match(fields, new RegExp('Sequence number\\s+' + sent.data.pdu.seq));
      assert.ok(fields.includes(sent.data.pdu.label));
      assert.ok(fields.includes(sent.data.pdu.payload.replace(/\0/g, '').trim()));
      assert.ok((await page.locator('#bytes').innerText()).includes(sent.data.raw.slice(0, 8).replace(/(..)/g, '$1 ').trim()));
      const lines = (s) => s.split('\n').filter((l) => l.trim() !== '');
      const client = await page.locator('#trace-client').textContent();
      const server = await page.locator('#trace-server').textContent();
      for (const l of lines(printedBy(log, sent))) assert.ok(client.includes(l), `client line ${l}`);
      for (const l of lines(printedBy(log, arrived))) assert.ok(server.includes(l), `server line ${l}`);
      // The server prints for an arrival after the layer's event, the client for a send before it.
      // Level 7's receiver prints for a DATA outside its window, or kept out of order, its own line.
      const level = (log.header.trace['ixotcp:settings'] || {}).level;
      assert.ok(level >= 7 ? /PDU data (recu|hors fenêtre|gardé hors séquence)/.test(server) : server.includes('PDU data recu'),
        `the server's lines for the arrival: ${server}`);
      if (traced(log)) {
        assert.ok(client.includes('creation du pdu data:'), `the client's lines for the send: ${client}`);
        assert.ok(server.includes('pdu reçu'), `the server's lines for the arrival: ${server}`);
      }
    });

    await t.test('an ACK arrow shows what the client printed once its wait cycle had ended', async () => {
      const j = E.findIndex((e) => e.name === 'ixotcp:datagram_received' && e.vantage_point === 'client' &&
        e.data.pdu && e.data.pdu.label.startsWith('ACK ') && printedBy(log, e).includes('le bon Ack a été reçu'));
      assert.ok(j >= 0, 'the log has an ACK whose arrival covers "le bon Ack a été reçu"');
      await page.evaluate((i) => window.ixotcpViewer.select(i), j);
      await page.locator('#items .arrow.sel .hit').dispatchEvent('click');
      assert.match(await page.locator('#event-hint').innerText(), /^server → client: ACK /);
      assert.ok((await page.locator('#trace-client').textContent()).includes('le bon Ack a été reçu'));
    });

    await t.test('a payload\'s bytes that are not printable show as \\xNN', async () => {
      const k = E.findIndex((e) => e.name === 'ixotcp:datagram_sent' && e.data.pdu && e.data.pdu.payload.includes('\0'));
      assert.ok(k >= 0, 'the log has a payload with its NUL');
      await page.evaluate((i) => window.ixotcpViewer.select(i), k);
      const fields = await page.locator('#fields').textContent();
      assert.ok(fields.includes('\\x00'), fields);
      assert.ok(!/[\u0000-\u0008\u000b-\u001f\u2400]/.test(fields), `a raw control byte or its sign: ${JSON.stringify(fields)}`);
    });

    await t.test('the window lane tells the start\'s empty entries from losses', async () => {
      const outcomes = E.filter((e) => e.name === 'ixotcp:message_outcome' && e.data.window);
      if (outcomes.length === 0) return;
      await page.click('#fit');
      const first = page.locator('#items .lane-row').first();
      // The first outcome wrote one entry (a refused loss writes none).
      const written = outcomes[0].data.outcome === 'loss_refused' ? 0 : 1;
      assert.equal(await first.locator('.w-start').count(), 10 - written);
      assert.equal(await first.locator('.w0, .w1').count(), written);
    });

    await t.test('the column titles stay whole when zoomed in', async () => {
      // Zoomed in where a wait cycle began before the view, its ruler runs up past the top.
      const cycle = E.findIndex((e, i) => i > E.length / 3 && e.name === 'ixotcp:wait_cycle_ended');
      await page.evaluate((i) => window.ixotcpViewer.select(i), cycle);
      for (let k = 0; k < 3; k++) await page.click('#zoom-in');
      await page.waitForTimeout(300);
      const covered = await page.evaluate(() => {
        const titles = [...document.querySelectorAll('#static .side-title')];
        let hits = 0;
        for (const t of titles) {
          const r = t.getBoundingClientRect();
          for (let f = 0.05; f < 1; f += 0.1) {
            const el = document.elementFromPoint(r.left + r.width * f, r.top + r.height / 2);
            hits += el !== t;
          }
        }
        return hits;
      });
      assert.equal(covered, 0, 'points of the titles covered by what the ladder draws');
    });

    await t.test('a delayed datagram runs from its send to its arrival; the messages are what the figures say', async () => {
      const fates = (log.header.trace['ixotcp:summary'] || {}).fates || [];
      const delayed = E.filter((e) => e.name === 'ixotcp:datagram_delayed' && e.vantage_point === 'client');
      if (delayed.length === 0 && fates.length === 0) return;
      await page.click('#fit');
      const titles = await page.locator('#items .given-up-mark title, #items .lost-mark title').allTextContents();
      for (const [fate, word] of [['given_up_delivered', 'given up, though delivered'], ['given_up', 'given up, not delivered'],
        ['lost_silently', 'lost silently']])
        assert.equal(titles.filter((t) => t === word).length, fates.filter((f) => f === fate).length, word);
      if (delayed.length === 0) return;
      // The page's scale at the whole run's zoom: the first event at the top, the last at the bottom.
      const t0 = E[0].time, t1 = E[E.length - 1].time;
      const y = (t) => 34 + (654 * (t - t0)) / (t1 - t0);
      const late = page.locator('#items .arrow', { hasText: '(late)' }).first();
      const line = late.locator('line').first();
      const [y1, y2] = [Number(await line.getAttribute('y1')), Number(await line.getAttribute('y2'))];
      assert.ok(Math.abs(y1 - y(delayed[0].time)) < 1, `drawn from ${y1}, sent at ${y(delayed[0].time)}`);
      const arrival = E.find((e) => e.vantage_point === 'server' && e.name === 'ixotcp:datagram_received' &&
        e.data.raw === delayed[0].data.raw);
      assert.ok(Math.abs(y2 - y(arrival.time)) < 1, `drawn to ${y2}, arrived at ${y(arrival.time)}`);
    });

    await t.test('the arrow keys select the neighbouring events', async () => {
      await page.evaluate(() => window.ixotcpViewer.select(3));
      await page.keyboard.press('ArrowRight');
      assert.equal(await selected(page), 4);
      await page.keyboard.press('ArrowLeft');
      await page.keyboard.press('ArrowLeft');
      assert.equal(await selected(page), 2);
      assert.match(await page.locator('#event-title').innerText(), new RegExp('^#3 ' + E[2].name.slice(7).replace(/_/g, ' ')));
    });

    await t.test('a filter hides what it names', async () => {
      await page.click('#fit');
      const drops = E.filter((e) => e.name === 'ixotcp:datagram_dropped').length;
      await page.uncheck('input[data-kind="datagram_sent"]');
      assert.equal(await page.locator('#items .arrow').count(), drops);
      await page.check('input[data-kind="datagram_sent"]');
      await page.uncheck('input[data-side="server"]');
      const fromClient = E.filter((e) => isDatagramOut(e) && e.vantage_point === 'client').length;
      assert.equal(await page.locator('#items .arrow').count(), fromClient);
      assert.equal(await page.locator('#items .arrow.from-server').count(), 0);
      // Stepping skips what is hidden.
      await page.evaluate(() => window.ixotcpViewer.select(0));
      for (let i = 0; i < 5; i++) await page.keyboard.press('ArrowRight');
      assert.equal(E[await selected(page)].vantage_point, 'client');
      await page.check('input[data-side="server"]');
    });

    await t.test('the window lane marks each give-up and each refused loss', async () => {
      const outcome = (o) => E.filter((e) => e.name === 'ixotcp:message_outcome' && e.data.outcome === o && e.data.window).length;
      assert.equal(await page.locator('#items .lane-row.given-up').count(), outcome('loss_accepted'));
      assert.equal(await page.locator('#items .lane-row.refused').count(), outcome('loss_refused'));
      if (outcome('loss_accepted') > 0) {
        const g = E.find((e) => e.name === 'ixotcp:message_outcome' && e.data.outcome === 'loss_accepted');
        // Given up where 9 of the 10 before allowed it: the lane shows the 9 ones that remain after.
        assert.ok(g.data.acknowledged_in_window >= 8);
        await page.locator('#items .lane-row.given-up').first().locator('rect').first().dispatchEvent('click');
        assert.match(await page.locator('#event-title').innerText(), /message outcome/);
        assert.match(await page.locator('#fields').innerText(), /loss_accepted/);
      }
    });

    await t.test('text from the exchange stays text', async () => {
      const m = E.findIndex((e) => e.name === 'ixotcp:message_started' && /[<>&]/.test(e.data.text));
      if (m < 0) return;  // only the fixture carries markup
      await page.evaluate((i) => window.ixotcpViewer.select(i), m);
      assert.ok((await page.locator('#fields').textContent()).includes(E[m].data.text));
      assert.equal(await page.locator('#fields b, #panel script').count(), 0);
      assert.equal(await page.locator('script').count(), 2);
      assert.deepEqual(seen.dialogs, []);
    });

    await t.test('play steps on by itself', async () => {
      await page.evaluate(() => window.ixotcpViewer.select(0));
      await page.click('#play');
      await page.waitForFunction(() => Number(document.body.dataset.selected) >= 2, null, { timeout: 5000 });
      await page.click('#play');
    });

    await t.test('zoom and pan move the window of time, also while a selection glides', async () => {
      const span = async () => page.locator('#position').innerText();
      // A step glides the view to its event for a fifth of a second; the reader's zoom and pan
      // made meanwhile must stay once the glide would have ended.
      await page.click('#next');
      const before = await span();
      await page.click('#zoom-in');
      const zoomed = await span();
      assert.notEqual(zoomed, before);
      const box = await page.locator('#ladder').boundingBox();
      await page.mouse.move(box.x + 300, box.y + 400);
      await page.mouse.down();
      await page.mouse.move(box.x + 300, box.y + 200, { steps: 4 });
      await page.mouse.up();
      const panned = await span();
      assert.notEqual(panned, zoomed);
      await page.waitForTimeout(400);
      assert.equal(await span(), panned, 'the glide took the view back');
    });

    await t.test('level 7\'s send window: a bar at each move, filled to what is in flight', async () => {
      await page.click('#fit');
      const moves = E.filter((e) => e.vantage_point === 'client' && e.name === 'ixotcp:window_moved' && e.data.sending);
      assert.equal(await page.locator('#items .send-window').count(), moves.length);
      if (!moves.length) return;
      const W = { l7g: 4, l7s: 4 }[c.name];
      const bars = await page.evaluate(() => [...document.querySelectorAll('#items .send-window')].map((g) => {
        const [room, flight] = g.querySelectorAll('rect');
        return [Number(g.dataset.e), Number(flight.getAttribute('width')) / Number(room.getAttribute('width'))];
      }));
      for (const [i, filled] of bars) {
        const d = E[i].data;
        if (W) assert.ok(Math.abs(filled - (d.next - d.base) / W) < 1e-6, `event ${i}: ${filled} of the window filled`);
      }
    });

    await t.test('the time-sequence view: a mark for every DATA send at its message\'s number, shared selection, nothing outside', async () => {
      await page.click('#fit');
      await page.click('#view-tseq');
      assert.equal(await page.locator('#ladder').isVisible(), false);
      // Each DATA the client put out, numbered by the message whose text it carries (a forward
      // point carries none); a re-send carries a text sent before.
      const index = new Map();
      const expected = [];
      const seenText = new Set();
      E.forEach((e, i) => {
        if (e.vantage_point !== 'client') return;
        if (e.name === 'ixotcp:message_started') index.set(e.data.text, e.data.index);
        if (!isDatagramOut(e) || !e.data.pdu || !e.data.pdu.label.startsWith('DATA')) return;
        const text = e.data.pdu.payload.replace(/\0$/, '');
        const forward = e.data.pdu.payload_length === 0;
        expected.push({ i, forward, n: forward ? null : index.get(text), resend: !forward && seenText.has(text),
          dropped: e.name === 'ixotcp:datagram_dropped' });
        if (!forward) seenText.add(text);
      });
      const marks = await page.evaluate(() => [...document.querySelectorAll('#ts-items .ts-send')].map((g) => ({
        i: Number(g.dataset.e), n: Number(g.dataset.n), cls: g.getAttribute('class'),
        crossed: g.querySelector('.ts-cross') !== null, y: g.querySelector('rect').getBBox().y })));
      assert.ok(expected.length > 0);
      assert.equal(marks.length, expected.length, 'marks against DATA sends');
      const byEvent = new Map(marks.map((m) => [m.i, m]));
      for (const x of expected) {
        const m = byEvent.get(x.i);
        assert.ok(m, `no mark for event ${x.i}`);
        if (!x.forward) assert.equal(m.n, x.n, `event ${x.i}'s number`);
        const kind = m.cls.split(' ')[1];
        assert.equal(kind, x.forward ? 'forward' : x.resend ? 'resend' : 'send', `event ${x.i}'s kind`);
        assert.equal(m.crossed, x.dropped, `event ${x.i} crossed`);
      }
      // Drawn to its number: a higher number higher up.
      for (const a of marks) for (const b of marks) if (a.n < b.n) assert.ok(a.y > b.y, `${a.n} drawn above ${b.n}`);
      const outcomes = (o) => E.filter((e) => e.name === 'ixotcp:message_outcome' && e.data.outcome === o).length;
      assert.equal(await page.locator('#ts-items .ts-giveup').count(), outcomes('loss_accepted'));
      // The mode and the window, as the run was asked for; stop-and-wait below level 7.
      const level = (log.header.trace['ixotcp:settings'] || {}).level;
      const mode = { l7g: ['go-back-N', 4], l7s: ['selective repeat', 4] }[c.name] || (level < 7 ? ['stop-and-wait', 1] : null);
      if (mode) {
        assert.match(await page.locator('#position').innerText(), new RegExp(mode[0] + (mode[1] > 1 ? ', W = ' + mode[1] : '')));
        const sr = mode[0] === 'selective repeat';
        assert.equal(await page.locator('#ts-items .ts-sack').count(), sr ? outcomes('acknowledged') : 0);
        assert.equal(await page.locator('#ts-items .ts-ack').count(), sr ? 0 : 1);
        // The band is W messages tall: a mark is one message (less a pixel).
        const r = await page.evaluate(() => {
          const d = document.querySelector('#ts-items .ts-band').getAttribute('d');
          const m = d.match(/^M[\d.]+,([\d.]+)H[\d.]+V([\d.]+)/);
          const h = document.querySelector('#ts-items .ts-send rect').getBBox().height;
          return { band: Number(m[2]) - Number(m[1]), unit: h + 1 };
        });
        assert.ok(Math.abs(r.band - mode[1] * r.unit) < 0.2 * mode[1] + 0.2, `band ${r.band} px, a message ${r.unit} px`);
      }
      // Nothing drawn outside the plot, nor the graph outside the page.
      const out = await page.evaluate(() => {
        const f = document.querySelector('#ts-static .ts-frame').getBoundingClientRect();
        const bad = [...document.querySelectorAll('#ts-items .ts-send rect, #ts-items .ts-giveup, #ts-items .ts-sack')]
          .map((el) => el.getBoundingClientRect())
          .filter((b) => b.left < f.left - 1 || b.right > f.right + 1 || b.top < f.top - 1 || b.bottom > f.bottom + 1);
        const s = document.getElementById('tseq').getBoundingClientRect();
        return { bad: bad.length, right: s.right, width: document.documentElement.clientWidth,
          scroll: document.documentElement.scrollWidth };
      });
      assert.equal(out.bad, 0, 'marks outside the plot');
      assert.ok(out.right <= out.width && out.scroll <= out.width, `the graph ends at ${out.right} of ${out.width} px`);
      // A click on a mark selects its event: the panel, both traces, and the ladder's arrow follow.
      const pick = expected[Math.min(2, expected.length - 1)].i;
      await page.locator(`#ts-items .ts-send[data-e="${pick}"] rect`).dispatchEvent('click');
      assert.equal(await selected(page), pick);
      assert.match(await page.locator('#event-title').innerText(), new RegExp('^#' + (pick + 1) + ' '));
      assert.match(await page.locator('#fields').innerText(), /DATA/);
      assert.notEqual(await page.locator('#trace-client').innerText(), '');
      assert.equal(await page.locator(`#ts-items .ts-send.sel[data-e="${pick}"]`).count(), 1);
      await page.click('#view-ladder');
      const arrow = await page.evaluate(() => {
        const g = document.querySelector('#items .arrow.sel');
        return g ? Number(g.dataset.a) : -1;
      });
      assert.ok(arrow >= 0, 'the ladder shows the selection');
      // And back: what the ladder selects, the graph shows selected.
      const other = expected[expected.length - 1].i;
      await page.evaluate((i) => window.ixotcpViewer.select(i), other);
      await page.click('#fit');
      await page.click('#view-tseq');
      assert.equal(await page.locator('#ts-items .ts-send.sel').count(), 1);
      assert.equal(await page.locator(`#ts-items .ts-send.sel[data-e="${other}"]`).count(), 1);
      if (process.env.IXOTCP_VIEW_SHOTS) await page.locator('#tseq').screenshot({ path: join(process.env.IXOTCP_VIEW_SHOTS, c.name + '-tseq.png') });
      await page.click('#view-ladder');
    });

    await t.test('no request, no error, and a picture that is not blank', async () => {
      const shot = await page.screenshot({ fullPage: true });
      assert.ok(distinctColours(shot) > 20, 'the screenshot has colours');
      assert.deepEqual(seen.requests, []);
      assert.deepEqual(seen.errors, []);
      assert.deepEqual(await page.evaluate(() => window.__violations), []);
      if (process.env.IXOTCP_VIEW_SHOTS) await page.screenshot({ path: join(process.env.IXOTCP_VIEW_SHOTS, c.name + '.png'), fullPage: true });
    });
    await page.close();
  });
}

// A big run: it opens at a zoom that can be read, around its first loss; the
// whole run is a summary of each stretch, and a click zooms into one.
const big = process.env.IXOTCP_VIEW_BIG;
test('the page of a big run', { skip: skip || (!big && 'no big run given (run_tests.sh makes it)') }, async (t) => {
  const log = readLog(big + '.qlog');
  const E = log.events;
  const sends = E.filter(isDatagramOut).length;
  const { page, seen } = await open({ page: big + '.html' });

  await t.test('it opens readable, around its first loss', async () => {
    assert.equal(await page.evaluate(() => document.body.dataset.dense), '0');
    const arrows = await page.locator('#items .arrow').count();
    assert.ok(arrows > 5 && arrows <= 60, `${arrows} arrows in sight`);
    assert.ok(await page.locator('#items .arrow.dropped').count() >= 1, 'the first loss is in sight');
    const [from] = await viewSpan(page);
    const firstDrop = E.find((e) => e.name === 'ixotcp:datagram_dropped');
    assert.ok(from <= firstDrop.time - E[0].time, 'the view starts before the first loss');
    assert.equal((await overlappingTexts(page)).overlaps, 0);
  });

  await t.test('the whole run is a summary of each stretch, its texts apart', async () => {
    await page.click('#fit');
    assert.equal(await page.evaluate(() => document.body.dataset.dense), '1');
    assert.equal(await page.locator('#items .arrow').count(), 0);
    const stretches = await page.locator('#items .stretch text').allTextContents();
    assert.ok(stretches.length > 10, `${stretches.length} stretches`);
    const total = (word) => stretches.reduce((n, s) => n + Number((s.match(new RegExp('(\\d+) ' + word)) || [0, 0])[1]), 0);
    assert.equal(total('datagrams'), sends);
    assert.equal(total('dropped'), E.filter((e) => e.name === 'ixotcp:datagram_dropped').length);
    assert.equal(total('given up'), E.filter((e) => e.name === 'ixotcp:message_outcome' && e.data.outcome === 'loss_accepted').length);
    assert.equal((await overlappingTexts(page)).overlaps, 0);
  });

  await t.test('a click on a stretch zooms into it, down to its arrows', async () => {
    const [a0, a1] = await viewSpan(page);
    await page.locator('#items .stretch').nth(3).locator('.band').dispatchEvent('click');
    const [b0, b1] = await viewSpan(page);
    assert.ok(b1 - b0 < (a1 - a0) / 10, `from ${a1 - a0} ms to ${b1 - b0} ms`);
    assert.ok(b0 >= a0 && b1 <= a1 + (a1 - a0) / 20);
    // Into the busiest stretch, until the arrows show.
    const busiest = () => page.evaluate(() => {
      const counts = [...document.querySelectorAll('#items .stretch text')].map((t) => parseInt(t.textContent, 10));
      return counts.indexOf(Math.max(...counts));
    });
    for (let k = 0; k < 4 && (await page.evaluate(() => document.body.dataset.dense)) === '1'; k++)
      await page.locator('#items .stretch').nth(await busiest()).locator('.band').dispatchEvent('click');
    assert.ok(await page.locator('#items .arrow').count() > 0, 'arrows once zoomed in');
    assert.equal((await overlappingTexts(page)).overlaps, 0);
    assert.deepEqual(seen.errors, []);
  });
  await page.close();
});

// The colours of a PNG (8-bit RGB or RGBA, as Chromium writes them), counted on every 7th pixel.
function distinctColours(png) {
  let at = 8, width = 0, height = 0, channels = 4;
  const idat = [];
  while (at < png.length) {
    const len = png.readUInt32BE(at), type = png.toString('latin1', at + 4, at + 8);
    const body = png.subarray(at + 8, at + 8 + len);
    if (type === 'IHDR') { width = body.readUInt32BE(0); height = body.readUInt32BE(4); channels = body[9] === 6 ? 4 : 3; }
    if (type === 'IDAT') idat.push(body);
    at += 12 + len;
  }
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * channels + 1;
  const colours = new Set();
  let prev = Buffer.alloc(width * channels);
  for (let y = 0; y < height; y++) {
    const f = raw[y * stride];
    const row = Buffer.from(raw.subarray(y * stride + 1, (y + 1) * stride));
    for (let x = 0; x < row.length; x++) {
      const a = x >= channels ? row[x - channels] : 0, b = prev[x], c = x >= channels ? prev[x - channels] : 0;
      if (f === 1) row[x] = (row[x] + a) & 255;
      else if (f === 2) row[x] = (row[x] + b) & 255;
      else if (f === 3) row[x] = (row[x] + ((a + b) >> 1)) & 255;
      else if (f === 4) {
        const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        row[x] = (row[x] + (pa <= pb && pa <= pc ? a : pb <= pc ? b : c)) & 255;
      }
    }
    for (let x = 0; x < width; x += 7) colours.add(row.readUIntBE(x * channels, 3));
    prev = row;
  }
  return colours.size;
}
