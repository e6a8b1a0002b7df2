// What the tests need to know of an event log, read on their own (not through
// the program they test): its records, and what each event printed.
import { readFileSync } from 'node:fs';

// The records of a JSON-SEQ file: RS, a JSON text, a newline.
export function readRecords(path) {
  const text = readFileSync(path, 'utf8');
  if (!text.startsWith('\x1e')) throw new Error(`${path}: not JSON-SEQ`);
  return text.split('\x1e').slice(1).map((r, i) => {
    if (!r.endsWith('\n')) throw new Error(`${path}: record ${i + 1} is cut short`);
    return JSON.parse(r);
  });
}

export function readLog(path) {
  const [header, ...events] = readRecords(path);
  return { header, events, path };
}

// The bytes [from, to) of a side's trace, as text.
export function printedBy(log, event) {
  if (!event.printed) return '';
  const trace = Buffer.from(log.header.trace['ixotcp:printed'][event.vantage_point], 'utf8');
  return trace.subarray(event.printed[0], event.printed[1]).toString('utf8');
}

export const isDatagramOut = (e) => e.name === 'ixotcp:datagram_sent' || e.name === 'ixotcp:datagram_dropped';

// The pages and logs the harness made, from the environment (see run_tests.sh).
export function pagesFromEnv() {
  const list = (process.env.IXOTCP_VIEW_CASES || '').split(':').filter(Boolean);
  return list.map((base) => ({ name: base.split('/').pop(), log: base + '.qlog', page: base + '.html' }));
}
