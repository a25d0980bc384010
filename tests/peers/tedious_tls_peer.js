// tedious with encryption against the test server's TLS inside PRELOGIN:
//   node tedious_tls_peer.js PORT USER PASSWORD CAFILE
// The server must answer PRELOGIN with encryption on (-E 1) and present a certificate for
// localhost signed by CAFILE. Prints one line per failed check and exits 1 if any.
'use strict';
const assert = require('node:assert');
const fs = require('node:fs');
const { Connection } = require('tedious');
const { state, check, batchRows } = require('./tedious_common.js');

const [port, user, password, cafile] = process.argv.slice(2);

function connect(tlsOptions) {
  return new Promise((resolve, reject) => {
    const c = new Connection({
      server: 'localhost',
      authentication: { type: 'default', options: { userName: user, password } },
      options: {
        port: Number(port), tdsVersion: '7_1', encrypt: true, connectTimeout: 20000, requestTimeout: 20000,
        ...tlsOptions,
      },
    });
    c.on('error', () => {});
    c.connect((err) => (err ? reject(err) : resolve(c)));
  });
}

async function session(what, tlsOptions) {
  try {
    const c = await connect(tlsOptions);
    const rows = await batchRows(c, "select 'over tls' as t, 41 + 1 as n");
    check(() => assert.deepStrictEqual(rows, [['over tls', 42]]), `${what}: a batch under TLS`);
    const more = await batchRows(c, 'select @@version');
    check(() => assert.match(String(more[0][0]), /^testserver/), `${what}: a second batch`);
    c.close();
  } catch (e) {
    check(() => assert.fail(e.message), `${what}: logs in`);
  }
}

async function main() {
  await session('trustServerCertificate', { trustServerCertificate: true });
  await session('verified against the test authority', {
    trustServerCertificate: false,
    cryptoCredentialsDetails: { ca: fs.readFileSync(cafile) },
  });
  process.exit(state.failures ? 1 : 0);
}

main();
