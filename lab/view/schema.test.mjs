// The event log's schema, checked by a validator of the tests' own (ajv) on the
// fixture and on real logs of lab runs, and on the faults of mutations.json,
// which it must refuse as ixolab view does.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import Ajv2020 from 'ajv/dist/2020.js';
import { readRecords, pagesFromEnv } from './logs.mjs';

// The source folder of these tests (run_tests.sh may run a copy of them elsewhere).
const here = process.env.IXOTCP_VIEW_SOURCE || dirname(fileURLToPath(import.meta.url));
const schema = JSON.parse(readFileSync(join(here, '../../lab/events/ixotcp.qlog.schema.json'), 'utf8'));
const validate = new Ajv2020({ allErrors: false, strict: false }).compile(schema);

function check(path) {
  const records = readRecords(path);
  assert.ok(records.length > 1, `${path}: a header and events`);
  records.forEach((r, i) => assert.ok(validate(r), `${path} record ${i + 1}: ${JSON.stringify(validate.errors)}`));
  return records;
}

test('the fixture keeps the schema', () => {
  check(join(here, 'fixture.qlog'));
});

const logs = (process.env.IXOTCP_VIEW_SIDE_LOGS || '').split(':').filter(Boolean);
for (const { name, log } of pagesFromEnv()) logs.push(log);

test('real logs of lab runs keep the schema', { skip: logs.length === 0 && 'no lab run given (run_tests.sh makes them)' }, () => {
  for (const path of logs) {
    const records = check(path);
    const names = new Set(records.slice(1).map((r) => r.name));
    // A run of both sides holds every kind a normal exchange makes.
    if (records[0].trace.vantage_point.type === 'network')
      for (const kind of ['datagram_sent', 'datagram_received', 'wait_cycle_started', 'wait_cycle_ended',
        'connection_state_updated', 'message_started', 'message_outcome', 'data_delivered'])
        assert.ok(names.has('ixotcp:' + kind), `${path}: no ${kind} event`);
  }
});

test('every fault of the table breaks the schema', () => {
  const { cases } = JSON.parse(readFileSync(join(here, 'mutations.json'), 'utf8'));
  const records = readRecords(join(here, 'fixture.qlog'));
  for (const c of cases) {
    const r = structuredClone(records[c.record - 1]);
    let at = r;
    for (const key of c.path.slice(0, -1)) at = at[key] ??= {};
    const last = c.path[c.path.length - 1];
    if (c.delete) delete at[last];
    else at[last] = c.value;
    assert.equal(validate(r), false, `${c.name}: accepted`);
  }
});
