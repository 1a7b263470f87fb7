// Runs independent TSL UMD decoders (the npm packages tsl-umd for v3.1 and
// tsl-umd-v5 for v5.0) against Vantrel's TSL output, so the output is known
// to be read as meant by code Vantrel did not write. The output runs as a
// process, whose executable comes in VANTREL_TSL_SEND. Loopback only.
//
// tsl-umd-v5 reads only the first display of a packet (and its text to the
// packet's end), and drops both bytes of a doubled DLE: so each v5 case here
// sends one display, in packets without a 0xFE.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import dgram from 'node:dgram';
import { once } from 'node:events';
import { createRequire } from 'node:module';
import net from 'node:net';
import { createInterface } from 'node:readline';
import { test } from 'node:test';

// The decoders listen on every interface; here they get loopback alone. The
// sockets are kept to learn the ports the system gave them.
const sockets = [];
const bindDatagram = dgram.Socket.prototype.bind;
dgram.Socket.prototype.bind = function (port) {
  sockets.push(this);
  return bindDatagram.call(this, port, '127.0.0.1');
};
const listenStream = net.Server.prototype.listen;
net.Server.prototype.listen = function (port) {
  sockets.push(this);
  return listenStream.call(this, port, '127.0.0.1');
};

const require = createRequire(import.meta.url);
const Tsl31 = require('tsl-umd');
const Tsl5 = require('tsl-umd-v5');

async function until(what, check, timeout = 5000) {
  const end = Date.now() + timeout;
  for (;;) {
    const result = check();
    if (result) return result;
    assert.ok(Date.now() < end, `timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

// The output sending `tally` to 127.0.0.1:port until stopped.
async function send(port, version, transport, offset, tally, labels = []) {
  const child = spawn(
    process.env.VANTREL_TSL_SEND,
    ['127.0.0.1', String(port), version, transport, String(offset), tally, ...labels],
    { stdio: ['pipe', 'pipe', 'inherit'] },
  );
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const { value } = await lines.next();
  assert.equal(value, 'sent');
  return {
    async stop() {
      child.stdin.end();
      const [code] = await once(child, 'exit');
      assert.equal(code, 0);
    },
  };
}

// The port a socket bound or listening just now was given; both happen after the call.
async function listening(socket) {
  await once(socket, 'listening');
  return socket.address().port;
}

test('tsl-umd reads v3.1: the address, tally 1 on program, tally 2 on preview, the label', async () => {
  const decoder = new Tsl31(0);
  const messages = [];
  decoder.on('message', (m) => messages.push(m));
  const port = await listening(decoder.server);
  const output = await send(port, '3.1', 'udp', 10, '120', ['2=Cam 2']);
  await until('three displays', () => new Set(messages.map((m) => m.address)).size === 3);
  await output.stop();
  decoder.server.close();

  const display = (address) => {
    const { tally1, tally2, tally3, tally4, brightness, label } = messages.find(
      (m) => m.address === address,
    );
    return { tally1, tally2, tally3, tally4, brightness, label };
  };
  const shown = (tally1, tally2, label) => ({
    tally1,
    tally2,
    tally3: 0,
    tally4: 0,
    brightness: 3,
    label: label.padEnd(16, ' '),
  });
  assert.deepEqual(display(10), shown(1, 0, 'Input 1'));
  assert.deepEqual(display(11), shown(0, 1, 'Cam 2'));
  assert.deepEqual(display(12), shown(0, 0, 'Input 3'));
  assert.deepEqual(new Set(messages.map((m) => m.address)), new Set([10, 11, 12]));
});

// One display, as tsl-umd-v5 reads it from the first packet that came.
async function v5Display(transport, offset, tally, labels) {
  const decoder = new Tsl5();
  const messages = [];
  decoder.on('message', (m) => messages.push(m));
  if (transport === 'udp') decoder.listenUDP(0);
  else decoder.listenTCP(0);
  const socket = sockets.at(-1);
  const port = await listening(socket);
  const output = await send(port, '5.0', transport, offset, tally, labels);
  await until('a packet', () => messages.length > 0);
  await output.stop();
  socket.close();
  const { pbc, ver, flags, screen, index, display } = messages[0];
  return { pbc, ver, flags, screen, index, ...display };
}

const RED = 1;
const GREEN = 2;
const shown = (index, colour, text) => ({
  pbc: 10 + text.length,
  ver: 0,
  flags: 0,
  screen: 0,
  index,
  text,
  rh_tally: colour,
  text_tally: colour,
  lh_tally: colour,
  brightness: 3,
  reserved: 0,
  control_data: 0,
});

test('tsl-umd-v5 reads v5.0 over UDP: index, red on program, green on preview, the label', async () => {
  assert.deepEqual(await v5Display('udp', 7, '1', ['1=Cam 1']), shown(7, RED, 'Cam 1'));
  assert.deepEqual(await v5Display('udp', -2, '002', []), shown(0, GREEN, 'Input 3'));
  assert.deepEqual(await v5Display('udp', 0, '0', []), shown(0, 0, 'Input 1'));
});

test('tsl-umd-v5 reads v5.0 over TCP, DLE/STX framed', async () => {
  assert.deepEqual(await v5Display('tcp', 3, '2', ['1=Studio']), shown(3, GREEN, 'Studio'));
  assert.deepEqual(await v5Display('tcp', 40, '1', []), shown(40, RED, 'Input 1'));
});

// The whole bridge linked to a fake switcher of `type`, answering a line per command.
async function linked(type) {
  const child = spawn(process.env.VANTREL_LINKED_OUTPUTS, [type], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const next = async () => (await lines.next()).value;
  assert.equal(await next(), 'linked');
  return {
    async ask(command) {
      child.stdin.write(command + '\n');
      return next();
    },
    async stop() {
      child.stdin.end();
      const [code] = await once(child, 'exit');
      assert.equal(code, 0);
    },
  };
}

const SWITCHERS = ['vMix', 'TriCaster', 'ATEM'];

// Runs `check(type, bridge)` on a bridge linked to each switcher in turn,
// ending the bridge whatever happens.
async function throughEverySwitcher(check) {
  for (const type of SWITCHERS) {
    const bridge = await linked(type);
    try {
      await check(type, bridge);
    } finally {
      await bridge.stop();
    }
  }
}

async function configure(bridge, settings) {
  assert.deepEqual(JSON.parse(await bridge.ask('tsl ' + JSON.stringify(settings))), {
    success: true,
  });
}

// The switcher shows `tally`; the page was told it with the switcher's other inputs off.
async function show(type, bridge, tally) {
  assert.match(await bridge.ask('show ' + tally), new RegExp('^' + tally + '0*$'), type);
}

test('through a live link to each switcher, tsl-umd follows every cut on v3.1 over UDP', async () => {
  const decoder = new Tsl31(0);
  const latest = new Map();
  decoder.on('message', (m) => latest.set(m.address, m));
  const port = await listening(decoder.server);
  const shows = (address, tally1, tally2, label) => () => {
    const m = latest.get(address);
    return m && m.tally1 === tally1 && m.tally2 === tally2 && m.label === label.padEnd(16, ' ');
  };
  try {
    await throughEverySwitcher(async (type, bridge) => {
      latest.clear();
      await configure(bridge, {
        destinations: [{ host: '127.0.0.1', port, version: '3.1', transport: 'udp' }],
        address_offset: 20,
        labels: { 2: 'Cam 2' },
      });
      for (const [tally, first, second] of [
        ['12', [1, 0], [0, 1]],
        ['21', [0, 1], [1, 0]],
        ['01', [0, 0], [1, 0]],
      ]) {
        await show(type, bridge, tally);
        await until(`${type}: input 1 at ${tally}`, shows(20, ...first, 'Input 1'));
        await until(`${type}: input 2 at ${tally}`, shows(21, ...second, 'Cam 2'));
      }
    });
  } finally {
    decoder.server.close();
  }
});

// Here a packet carries every input's display, and tsl-umd-v5 reads the first
// one's text to the packet's end: input 1's label is where that text begins.
test('through a live link to each switcher, tsl-umd-v5 follows input 1 on v5.0 over TCP', async () => {
  await throughEverySwitcher(async (type, bridge) => {
    let latest = null;
    const decoder = new Tsl5();
    decoder.on('message', (m) => (latest = m));
    decoder.listenTCP(0);
    const socket = sockets.at(-1);
    try {
      const port = await listening(socket);
      await configure(bridge, {
        destinations: [{ host: '127.0.0.1', port, version: '5.0', transport: 'tcp' }],
        labels: { 1: 'Cam 1' },
      });
      for (const [tally, colour] of [
        ['12', RED],
        ['21', GREEN],
        ['02', 0],
      ]) {
        await show(type, bridge, tally);
        await until(`${type}: input 1 at ${tally}`, () => {
          const display = latest && latest.display;
          return (
            display &&
            latest.index === 0 &&
            display.text.startsWith('Cam 1') &&
            display.rh_tally === colour &&
            display.lh_tally === colour &&
            display.text_tally === colour
          );
        });
      }
    } finally {
      socket.close();
    }
  });
});

// A display lit is sent off once its input leaves the tally, and stays off
// with every repeat: a vMix's empty tally, and an ATEM fallen silent.
test('tsl-umd sees lit displays go off when the tally no longer holds their inputs', async () => {
  const decoder = new Tsl31(0);
  const latest = new Map();
  let heard = 0;
  decoder.on('message', (m) => {
    latest.set(m.address, m);
    heard += 1;
  });
  const port = await listening(decoder.server);
  const lit = (address, tally1, tally2) => {
    const m = latest.get(address);
    return m && m.tally1 === tally1 && m.tally2 === tally2;
  };
  const both = (first, second) => () => lit(20, ...first) && lit(21, ...second);
  try {
    for (const [type, silence] of [
      ['vMix', (bridge) => show('vMix', bridge, '')],
      ['ATEM', async (bridge) => assert.equal(await bridge.ask('silent'), 'ok')],
    ]) {
      const bridge = await linked(type);
      try {
        latest.clear();
        await configure(bridge, {
          destinations: [{ host: '127.0.0.1', port, version: '3.1', transport: 'udp' }],
          address_offset: 20,
        });
        await show(type, bridge, '12');
        await until(`${type}: both displays lit`, both([1, 0], [0, 1]));
        await silence(bridge);
        // Within the repeat, after the ATEM client has given the switcher up.
        await until(`${type}: both displays off`, both([0, 0], [0, 0]), type === 'ATEM' ? 10000 : 2000);
        const before = heard;
        await new Promise((resolve) => setTimeout(resolve, 5000));
        assert.ok(heard > before, `${type}: repeats kept coming`);
        assert.ok(both([0, 0], [0, 0])(), `${type}: still off after 5 s`);
      } finally {
        await bridge.stop();
      }
    }
  } finally {
    decoder.server.close();
  }
});
