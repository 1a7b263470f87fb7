// Runs an independent ATEM client (the npm package atem-connection) against
// the fake switcher, so the fake is known to speak the switcher's protocol.
// The fake's executable comes in VANTREL_FAKE_ATEM. Loopback only.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { createInterface } from 'node:readline';
import { after, before, test } from 'node:test';

const require = createRequire(import.meta.url);
const { Atem } = require('atem-connection');

const PORT = 9910;
const HELLO = 0x02;
const RESEND = 0x04;

// The fake as a child process: one command a line, one answer a line.
class Fake {
  static async start() {
    const child = spawn(process.env.VANTREL_FAKE_ATEM, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
    const fake = new Fake(child, lines);
    fake.address = await fake.line();
    return fake;
  }
  constructor(child, lines) {
    this.child = child;
    this.lines = lines;
  }
  async line() {
    const { value, done } = await this.lines.next();
    assert.ok(!done, 'the fake switcher ended');
    return value;
  }
  async command(text) {
    this.child.stdin.write(text + '\n');
    return this.line();
  }
  async stats() {
    return JSON.parse(await this.command('stats'));
  }
  stop() {
    this.child.stdin.end();
  }
}

// What the client received, from its debug log of every datagram.
function decode(datagram) {
  const length = datagram.readUInt16BE(0) & 0x07ff;
  assert.equal(length, datagram.length, 'length field matches the datagram');
  const packet = {
    flags: datagram[0] >> 3,
    session: datagram.readUInt16BE(2),
    id: datagram.readUInt16BE(10),
    tallies: [],
  };
  if (packet.flags & HELLO) {
    packet.opcode = datagram[12];
    packet.granted = datagram.readUInt16BE(14);
    return packet;
  }
  for (let at = 12; at + 8 <= datagram.length; ) {
    const size = datagram.readUInt16BE(at);
    assert.ok(size >= 8 && at + size <= datagram.length, `command length ${size} fits`);
    assert.equal(size % 4, 0, 'commands are padded to whole words');
    if (datagram.toString('ascii', at + 4, at + 8) === 'TlIn') {
      const count = datagram.readUInt16BE(at + 8);
      assert.ok(10 + count <= size, 'the count fits the command');
      packet.tallies.push([...datagram.subarray(at + 10, at + 10 + count)].join(''));
    }
    at += size;
  }
  return packet;
}

async function until(what, check, timeout = 5000) {
  const end = Date.now() + timeout;
  for (;;) {
    const result = await check();
    if (result) return result;
    assert.ok(Date.now() < end, `timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

let fake;
let atem;
const received = [];

before(async () => {
  fake = await Fake.start();
  assert.equal(await fake.command('tally 1020'), 'ok');
  atem = new Atem({ debugBuffers: true, disableMultithreaded: true });
  atem.on('info', (message) => {
    if (message.startsWith('RECV ')) received.push(decode(Buffer.from(message.slice(5), 'hex')));
  });
  atem.on('error', (message) => assert.fail(`client error: ${message}`));
  const connected = new Promise((resolve) => atem.once('connected', resolve));
  await atem.connect(fake.address, PORT);
  await Promise.race([
    connected,
    new Promise((_, reject) => setTimeout(() => reject(new Error('no connected event')), 5000)),
  ]);
});

after(async () => {
  await atem?.disconnect();
  await atem?.destroy();
  fake?.stop();
});

const tallies = () => received.flatMap((p) => p.tallies);

test('connects, and takes the session the answer grants', async () => {
  assert.equal(atem.state.info.apiVersion, 0x0002001e);
  assert.equal(atem.state.info.productIdentifier, 'Vantrel fake ATEM');
  const answer = received[0];
  assert.equal(answer.flags, HELLO);
  assert.equal(answer.opcode, 0x02);
  assert.ok(answer.granted > 0 && answer.granted < 0x8000);
  const rest = received.slice(1);
  assert.ok(rest.length >= 3, 'the state came in several packets');
  for (const p of rest) assert.equal(p.session, 0x8000 | answer.granted);
  assert.deepEqual(
    rest.slice(0, 3).map((p) => p.id),
    [1, 2, 3],
  );
  const [session] = await fake.stats();
  assert.equal(session.id, 0x8000 | answer.granted);
  assert.equal(session.hello_id, 0x53ab);
});

test('TlIn carries the table the fake was told to show', async () => {
  assert.deepEqual(tallies(), ['1020']);
  assert.equal(await fake.command('tally 0312'), 'ok');
  await until('the new table', () => tallies().includes('0312'));
  assert.equal(await fake.command('tally'), 'ok');
  await until('the empty table', () => tallies().at(-1) === '');
  assert.deepEqual(tallies(), ['1020', '0312', '']);
});

test('the client acks everything; pings keep coming', async () => {
  const pings = () => received.filter((p) => p.flags === 0x11 && p.tallies.length === 0).length;
  await until('two pings', () => pings() >= 2, 2000);
  const session = await until('nothing left unacked', async () => {
    const [s] = await fake.stats();
    return s.unacked === 0 && s;
  });
  assert.equal(session.open, true);
  assert.equal(session.resends, 0);
});

test('a lost packet reaches the client when resent', async () => {
  assert.equal(await fake.command('lose 1'), 'ok');
  assert.equal(await fake.command('tally 2001'), 'ok');
  const resent = await until('the resent table', () =>
    received.find((p) => p.tallies.includes('2001')),
  );
  assert.ok(resent.flags & RESEND, 'it came as a resend');
  const session = await until('its ack', async () => {
    const [s] = await fake.stats();
    return s.unacked === 0 && s;
  });
  assert.ok(session.resends >= 1);
  assert.equal(session.open, true);
});
