// The Node.js driver's bulk load of a row file into the test server, TDS 7.1:
//   node tedious_load.js PORT USER PASSWORD TABLE ROWFILE
// Prints "rows MS": the rows the server reported and the milliseconds from the start of the load
// (connected, rows parsed) to the server's answer.
'use strict';
const fs = require('node:fs');
const { Connection, TYPES } = require('tedious');

const [port, user, password, table, file] = process.argv.slice(2);
const rows = fs.readFileSync(file, 'latin1').split('\n').filter((l) => l.length).map((l) => {
  const [i, name, money, when, f] = l.split('\t');
  return [Number(i), name, Number(money), new Date(when.replace(' ', 'T') + 'Z'), Number(f)];
});

const c = new Connection({
  server: '127.0.0.1',
  authentication: { type: 'default', options: { userName: user, password } },
  options: { port: Number(port), tdsVersion: '7_1', encrypt: false, connectTimeout: 20000, requestTimeout: 600000 },
});
c.on('error', () => {});
c.connect((err) => {
  if (err) {
    console.error(`connect: ${err.message}`);
    process.exit(1);
  }
  const start = process.hrtime.bigint();
  const load = c.newBulkLoad(table, (e, count) => {
    const ms = Number(process.hrtime.bigint() - start) / 1e6;
    if (e) {
      console.error(`bulk load: ${e.message}`);
      process.exit(1);
    }
    console.log(`${count} ${ms.toFixed(1)}`);
    c.close();
  });
  load.addColumn('i', TYPES.Int, { nullable: true });
  load.addColumn('name', TYPES.VarChar, { length: 30, nullable: true });
  load.addColumn('m', TYPES.Money, { nullable: true });
  load.addColumn('d', TYPES.DateTime, { nullable: true });
  load.addColumn('f', TYPES.Float, { nullable: true });
  c.execBulkLoad(load, rows);
});
