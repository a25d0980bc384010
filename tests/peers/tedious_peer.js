// tedious against the test server with TDS 7.1: node tedious_peer.js PORT USER PASSWORD
// Prints one line per failed check and exits 1 if any.
'use strict';
const assert = require('node:assert');
const { Connection, Request } = require('tedious');
const { state, check } = require('./tedious_common.js');

const [port, user, password] = process.argv.slice(2);

function connect(pass) {
  return new Promise((resolve, reject) => {
    const c = new Connection({
      server: '127.0.0.1',
      authentication: { type: 'default', options: { userName: user, password: pass } },
      options: { port: Number(port), tdsVersion: '7_1', encrypt: false, connectTimeout: 20000, requestTimeout: 60000 },
    });
    const info = [];
    c.on('infoMessage', (m) => info.push(m));
    c.on('error', () => {});
    c.connect((err) => (err ? reject(err) : resolve({ c, info })));
  });
}

// runs a batch; resolves with its result sets ({ columns, rows }), row counts and messages, or rejects
function run(conn, sql) {
  return new Promise((resolve, reject) => {
    const out = { sets: [], counts: [], info: [] };
    const onInfo = (m) => out.info.push(m.message);
    conn.c.on('infoMessage', onInfo);
    const req = new Request(sql, (err) => {
      conn.c.removeListener('infoMessage', onInfo);
      if (err) reject(err);
      else resolve(out);
    });
    req.on('columnMetadata', (cols) => out.sets.push({ columns: cols.map((m) => [m.colName, m.type.name]), rows: [] }));
    req.on('row', (cols) => out.sets[out.sets.length - 1].rows.push(cols.map((v) => v.value)));
    req.on('doneInProc', (rowCount) => rowCount !== undefined && out.counts.push(rowCount));
    req.on('done', (rowCount) => rowCount !== undefined && out.counts.push(rowCount));
    conn.c.execSqlBatch(req);
  });
}

async function main() {
  try {
    const bad = await connect(password + 'x');
    bad.c.close();
    check(() => assert.fail('connected'), 'a wrong password is refused');
  } catch (e) {
    check(() => assert.match(e.message, /Login failed for user/), 'the refusal carries the server message');
  }

  const conn = await connect(password);
  check(() => assert.ok(conn.info.some((m) => m.number === 5701)), 'database change message at login');

  const create = await run(conn, `create table peers (id int, big bigint, name varchar(20), uname nvarchar(20),
    f float, b bit, d datetime, n numeric(10,3), v varbinary(10), m money)`);
  check(() => assert.deepStrictEqual(create.sets, []), 'create has no result set');

  const ins = await run(conn, `insert into peers values (1, 9223372036854775807, 'plain', N'\u03a9mega', 2.5, 1,
      '2024-02-29 13:45:56.123', -1234567.891, 0x00FF10, 12345.6789);
    insert into peers values (2, -9223372036854775808, '', N'', -1e300, 0, '1753-01-01 00:00:00', 0.001, 0x, -0.0001);
    insert into peers (id) values (3)`);
  check(() => assert.deepStrictEqual(ins.counts.filter((n) => n > 0), [1, 1, 1]), 'insert row counts');

  const sel = await run(conn, 'select id, big, name, uname, f, b, d, n, v, m from peers order by id; select 7 * 6 as answer');
  check(() => assert.strictEqual(sel.sets.length, 2), 'two result sets');
  if (sel.sets.length === 2) {
    check(() => assert.deepStrictEqual(sel.sets[0].columns.map((c) => c[0]),
      ['id', 'big', 'name', 'uname', 'f', 'b', 'd', 'n', 'v', 'm']), 'column names');
    const types = sel.sets[0].columns.map((c) => c[1]);
    check(() => assert.deepStrictEqual(types, ['IntN', 'IntN', 'VarChar', 'NVarChar', 'FloatN', 'BitN',
      'DateTimeN', 'NumericN', 'VarBinary', 'MoneyN']), 'column types');
    const want = [
      [1, '9223372036854775807', 'plain', '\u03a9mega', 2.5, true, new Date(Date.UTC(2024, 1, 29, 13, 45, 56, 123)),
        -1234567.891, Buffer.from([0, 0xff, 0x10]), 12345.6789],
      [2, '-9223372036854775808', '', '', -1e300, false, new Date(Date.UTC(1753, 0, 1)), 0.001, Buffer.alloc(0), -0.0001],
      [3, null, null, null, null, null, null, null, null, null],
    ];
    check(() => assert.deepStrictEqual(sel.sets[0].rows, want), 'rows read back');
    check(() => assert.deepStrictEqual(sel.sets[1], { columns: [['answer', 'IntN']], rows: [[42]] }), 'second result set');
  }

  const printed = await run(conn, "print 'from print'");
  check(() => assert.deepStrictEqual(printed.info, ['from print']), 'print arrives as an info message');

  try {
    await run(conn, 'select * from no_such_table');
    check(() => assert.fail('no error'), 'a missing table is an error');
  } catch (e) {
    check(() => assert.strictEqual(e.message, 'no such table: no_such_table'), 'SQL error message');
    check(() => assert.strictEqual(e.number, 208), 'SQL error number');
  }
  const after = await run(conn, "select 'still here' as s");
  check(() => assert.deepStrictEqual(after.sets[0].rows, [['still here']]), 'the connection works after an error');

  conn.c.close();
  console.log(state.failures === 0 ? 'tedious 7.1: all checks passed' : `tedious 7.1: ${state.failures} failed`);
  process.exit(state.failures === 0 ? 0 : 1);
}

main().catch((e) => {
  console.log(`FAIL: ${e.stack || e}`);
  process.exit(1);
});
