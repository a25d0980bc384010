// What the tedious peers share: a check that counts its failures, and a batch whose rows are
// read as arrays of values.
'use strict';
const { Request } = require('tedious');

const state = { failures: 0 };

function check(fn, what) {
  try {
    fn();
  } catch (e) {
    state.failures++;
    console.log(`FAIL: ${what}: ${e.message}`);
  }
}

function batchRows(c, sql) {
  return new Promise((resolve, reject) => {
    const rows = [];
    const req = new Request(sql, (err) => (err ? reject(err) : resolve(rows)));
    req.on('row', (cols) => rows.push(cols.map((v) => v.value)));
    c.execSqlBatch(req);
  });
}

module.exports = { state, check, batchRows };
