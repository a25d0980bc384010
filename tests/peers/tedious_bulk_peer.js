// tedious bulk-loads rows into the test server with TDS 7.1 and reads them back:
//   node tedious_bulk_peer.js PORT USER PASSWORD
// Prints one line per failed check and exits 1 if any.
'use strict';
const assert = require('node:assert');
const { Connection, TYPES } = require('tedious');
const { state, check, batchRows } = require('./tedious_common.js');

const [port, user, password] = process.argv.slice(2);

function connect() {
  return new Promise((resolve, reject) => {
    const c = new Connection({
      server: '127.0.0.1',
      authentication: { type: 'default', options: { userName: user, password } },
      options: { port: Number(port), tdsVersion: '7_1', encrypt: false, connectTimeout: 20000, requestTimeout: 60000 },
    });
    c.on('error', () => {});
    c.connect((err) => (err ? reject(err) : resolve(c)));
  });
}

// one bulk load of `rows` into `table` with the columns [name, type, options]
function bulk(c, table, columns, rows) {
  return new Promise((resolve, reject) => {
    const load = c.newBulkLoad(table, { keepNulls: true }, (err, count) => (err ? reject(err) : resolve(count)));
    for (const [name, type, opts] of columns)
      load.addColumn(name, type, { nullable: true, ...opts });
    c.execBulkLoad(load, rows);
  });
}

const columns = [
  ['id', TYPES.Int, {}],
  ['tiny', TYPES.TinyInt, {}],
  ['small', TYPES.SmallInt, {}],
  ['big', TYPES.BigInt, {}],
  ['b', TYPES.Bit, {}],
  ['f', TYPES.Float, {}],
  ['r', TYPES.Real, {}],
  ['m', TYPES.Money, {}],
  ['sm', TYPES.SmallMoney, {}],
  ['d', TYPES.DateTime, {}],
  ['sd', TYPES.SmallDateTime, {}],
  ['n', TYPES.Numeric, { precision: 12, scale: 3 }],
  ['name', TYPES.VarChar, { length: 30 }],
  ['uname', TYPES.NVarChar, { length: 30 }],
  ['v', TYPES.VarBinary, { length: 10 }],
  ['g', TYPES.UniqueIdentifier, {}],
  ['c', TYPES.Char, { length: 5 }],
  ['nc', TYPES.NChar, { length: 3 }],
  ['bin', TYPES.Binary, { length: 4 }],
  ['dec', TYPES.Decimal, { precision: 10, scale: 2 }],
  ['tx', TYPES.Text, {}],
  ['ntx', TYPES.NText, {}],
  ['im', TYPES.Image, {}],
];
const create = `create table loaded (id int, tiny tinyint, small smallint, big bigint, b bit, f float, r real,
  m money, sm smallmoney, d datetime, sd smalldatetime, n numeric(12,3), name varchar(30), uname nvarchar(30),
  v varbinary(10), g uniqueidentifier, c char(5), nc nchar(3), bin binary(4), dec decimal(10,2), tx text, ntx ntext,
  im image)`;
const rows = [
  [1, 255, -32768, '9223372036854775807', true, 2.5, 0.5, 123456789012.3456, 214748.3647,
    new Date(Date.UTC(2024, 1, 29, 13, 45, 56, 123)), new Date(Date.UTC(2079, 5, 6, 23, 59)), -123456789.123,
    'caf\u00e9 cr\u00e8me', '\u03a9mega \u4e2d\u6587', Buffer.from([0, 0xff, 0x10]), '6F9619FF-8B86-D011-B42D-00C04FC964FF',
    'abcde', '\u00e9t\u00e9', Buffer.from([1, 2, 3, 4]), -12345678.99, 'long text \u00e9', 'n\u00e9 text', Buffer.from([0xde, 0xad])],
  [2, 0, 32767, '-9223372036854775808', false, -1e300, -2.25, -0.0001, -214748.3648,
    new Date(Date.UTC(1753, 0, 1)), new Date(Date.UTC(1900, 0, 1)), 0.001, '', '', Buffer.alloc(0),
    '00000000-0000-0000-0000-000000000001', 'a    ', 'x  ', Buffer.from([0, 0, 0, 0]), 0.01, '', '', Buffer.alloc(0)],
  [3, null, null, null, null, null, null, null, null, null, null, null, null, null, null, null, null, null, null, null,
    null, null, null],
];

async function main() {
  const c = await connect();
  await batchRows(c, create);

  const count = await bulk(c, 'loaded', columns, rows);
  check(() => assert.strictEqual(count, rows.length), 'the server reports every row loaded');

  const back = await batchRows(c, 'select * from loaded order by id');
  const want = rows.map((r) => r.map((v, i) => {
    if (v === null) return null;
    const type = columns[i][1];
    if (type === TYPES.Real) return Math.fround(v);
    return v;
  }));
  check(() => assert.strictEqual(back.length, rows.length), 'row count read back');
  for (let i = 0; i < Math.min(back.length, want.length); ++i)
    check(() => assert.deepStrictEqual(back[i], want[i]), `row ${i + 1} reads back exactly`);

  // a second load appends; a load that names a column the table lacks is refused whole
  const again = await bulk(c, 'loaded', [['id', TYPES.Int, {}], ['name', TYPES.VarChar, { length: 30 }]],
    [[4, 'four'], [5, null]]);
  check(() => assert.strictEqual(again, 2), 'a load of some columns');
  try {
    await bulk(c, 'loaded', [['id', TYPES.Int, {}], ['nosuch', TYPES.Int, {}]], [[6, 6]]);
    check(() => assert.fail('no error'), 'a load into a missing column is refused');
  } catch (e) {
    check(() => assert.match(e.message, /Invalid column name 'nosuch'/), 'the refusal names the missing column');
  }
  const tail = await batchRows(c, 'select id, name from loaded where id > 3 order by id');
  check(() => assert.deepStrictEqual(tail, [[4, 'four'], [5, null]]), 'rows of the partial load, and none of the refused one');

  c.close();
  console.log(state.failures === 0 ? 'tedious 7.1 bulk load: all checks passed' : `tedious 7.1 bulk load: ${state.failures} failed`);
  process.exit(state.failures === 0 ? 0 : 1);
}

main().catch((e) => {
  console.log(`FAIL: ${e.stack || e}`);
  process.exit(1);
});
