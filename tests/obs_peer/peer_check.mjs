// Runs an independent obs-websocket client (the npm package obs-websocket-js,
// its JSON build) against the fake OBS, so the fake is known to speak OBS's
// protocol. The fake's executable comes in VANTREL_FAKE_OBS. Loopback only.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { after, before, describe, test } from 'node:test';
import { EventSubscription, OBSWebSocket, OBSWebSocketError } from 'obs-websocket-js/json';
import WebSocket from 'ws';

const PASSWORD = 'sésame ouvre-toi';

const MODEL = {
  inputs: ['Camera 1', 'Camera 2', 'Camera 3', 'Camera 4', 'Media'],
  scenes: [
    { name: 'Wide', items: [{ source: 'Camera 1' }, { source: 'Camera 2' }] },
    { name: 'Close', items: [{ source: 'Camera 3' }] },
    { name: 'Nested', items: [{ source: 'Wide' }, { source: 'Media', enabled: false }] },
    { name: 'Band', group: true, items: [{ source: 'Camera 4' }] },
    { name: 'Stage', items: [{ source: 'Band' }, { source: 'Camera 1' }] },
  ],
  program: 'Wide',
};

// The fake as a child process: one JSON command a line, one answer a line.
class Fake {
  static async start(...args) {
    const child = spawn(process.env.VANTREL_FAKE_OBS, args, {
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
    const fake = new Fake(child, lines);
    fake.address = await fake.line();
    assert.match(fake.address, /^127\.\d+\.\d+\.\d+:\d+$/);
    assert.equal(await fake.command('load', MODEL), 'ok');
    return fake;
  }
  constructor(child, lines) {
    this.child = child;
    this.lines = lines;
  }
  get url() {
    return `ws://${this.address}`;
  }
  async line() {
    const { value, done } = await this.lines.next();
    assert.ok(!done, 'the fake OBS ended');
    return value;
  }
  async command(...command) {
    this.child.stdin.write(JSON.stringify(command) + '\n');
    return this.line();
  }
  stop() {
    this.child.stdin.end();
  }
}

// Records every event of `types` the client gets, in order.
function recorder(obs, types) {
  const seen = [];
  for (const type of types) obs.on(type, (data) => seen.push({ type, data }));
  return seen;
}

async function until(what, check, timeout = 5000) {
  const end = Date.now() + timeout;
  for (;;) {
    const result = check();
    if (result) return result;
    assert.ok(Date.now() < end, `timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

async function refusal(promise) {
  try {
    await promise;
  } catch (error) {
    return error;
  }
  assert.fail('the fake accepted');
}

let open;
let guarded;
const clients = [];

async function client(fake, password, params) {
  const obs = new OBSWebSocket();
  clients.push(obs);
  const identified = await obs.connect(fake.url, password, params);
  return { obs, identified };
}

before(async () => {
  open = await Fake.start();
  guarded = await Fake.start('--password', PASSWORD);
});

after(async () => {
  for (const obs of clients) await obs.disconnect();
  open?.stop();
  guarded?.stop();
});

describe('linking', () => {
  test('without a password: Hello and Identified, with the subprotocol echoed', async () => {
    const { identified } = await client(open);
    assert.equal(identified.rpcVersion, 1);
    assert.equal(identified.negotiatedRpcVersion, 1);
    assert.equal(identified.authentication, undefined);
    assert.match(identified.obsWebSocketVersion, /^5\./);
  });

  test('with the password, hashed from its UTF-8 bytes', async () => {
    const { identified } = await client(guarded, PASSWORD);
    assert.equal(identified.negotiatedRpcVersion, 1);
  });

  for (const [name, password] of [
    ['a wrong password', 'sesame ouvre-toi'],
    ['no password', undefined],
  ]) {
    test(`${name} is closed with 4009`, async () => {
      const error = await refusal(new OBSWebSocket().connect(guarded.url, password));
      assert.ok(error instanceof OBSWebSocketError);
      assert.equal(error.code, 4009);
    });
  }

  test('an RPC version the server does not speak is closed with 4010', async () => {
    const error = await refusal(new OBSWebSocket().connect(open.url, undefined, { rpcVersion: 2 }));
    assert.equal(error.code, 4010);
  });

  test('a request before Identify is closed with 4007', async () => {
    const ws = new WebSocket(open.url, 'obswebsocket.json');
    const hello = await new Promise((resolve, reject) => {
      ws.once('message', (data) => resolve(JSON.parse(data)));
      ws.once('error', reject);
    });
    assert.equal(ws.protocol, 'obswebsocket.json');
    assert.equal(hello.op, 0);
    const closed = new Promise((resolve) => ws.once('close', (code) => resolve(code)));
    ws.send(JSON.stringify({ op: 6, d: { requestType: 'GetVersion', requestId: 'early' } }));
    assert.equal(await closed, 4007);
  });
});

describe('reading the scenes', () => {
  let obs;
  before(async () => {
    ({ obs } = await client(open));
  });

  test('program and preview scenes, and the scene list', async () => {
    const list = await obs.call('GetSceneList');
    assert.equal(list.currentProgramSceneName, 'Wide');
    assert.equal(list.currentPreviewSceneName, null);
    assert.deepEqual(
      list.scenes.map((s) => s.sceneName).sort(),
      ['Close', 'Nested', 'Stage', 'Wide'],
      'groups are not scenes',
    );
    assert.equal((await obs.call('GetCurrentProgramScene')).sceneName, 'Wide');
    assert.equal((await obs.call('GetStudioModeEnabled')).studioModeEnabled, false);
    const error = await refusal(obs.call('GetCurrentPreviewScene'));
    assert.equal(error.code, 506);
  });

  test('the inputs in order', async () => {
    const { inputs } = await obs.call('GetInputList');
    assert.deepEqual(
      inputs.map((i) => i.inputName),
      MODEL.inputs,
    );
    for (const i of inputs) assert.equal(typeof i.inputUuid, 'string');
  });

  test('scene items: inputs, a nested scene, a group and its own items', async () => {
    const items = async (type, sceneName) =>
      (await obs.call(type, { sceneName })).sceneItems.map((i) => ({
        id: i.sceneItemId,
        name: i.sourceName,
        type: i.sourceType,
        group: i.isGroup,
        enabled: i.sceneItemEnabled,
      }));
    assert.deepEqual(await items('GetSceneItemList', 'Nested'), [
      { id: 1, name: 'Wide', type: 'OBS_SOURCE_TYPE_SCENE', group: false, enabled: true },
      { id: 2, name: 'Media', type: 'OBS_SOURCE_TYPE_INPUT', group: null, enabled: false },
    ]);
    assert.deepEqual(await items('GetSceneItemList', 'Stage'), [
      { id: 1, name: 'Band', type: 'OBS_SOURCE_TYPE_SCENE', group: true, enabled: true },
      { id: 2, name: 'Camera 1', type: 'OBS_SOURCE_TYPE_INPUT', group: null, enabled: true },
    ]);
    assert.deepEqual(await items('GetGroupSceneItemList', 'Band'), [
      { id: 1, name: 'Camera 4', type: 'OBS_SOURCE_TYPE_INPUT', group: null, enabled: true },
    ]);
    assert.equal((await refusal(obs.call('GetSceneItemList', { sceneName: 'Band' }))).code, 602);
    assert.equal((await refusal(obs.call('GetGroupSceneItemList', { sceneName: 'Wide' }))).code, 602);
    assert.equal((await refusal(obs.call('GetSceneItemList', { sceneName: 'None' }))).code, 600);
    assert.equal((await refusal(obs.call('GetSceneItemList'))).code, 300);
  });

  test('an unknown request fails as OBS fails it; a batch answers each', async () => {
    assert.equal((await refusal(obs.call('NoSuchRequest'))).code, 204);
    const results = await obs.callBatch([
      { requestType: 'GetCurrentProgramScene' },
      { requestType: 'NoSuchRequest' },
    ]);
    assert.deepEqual(
      results.map((r) => [r.requestType, r.requestStatus.code]),
      [
        ['GetCurrentProgramScene', 100],
        ['NoSuchRequest', 204],
      ],
    );
    assert.equal(results[0].responseData.sceneName, 'Wide');
  });
});

describe('events', () => {
  const SCENE_EVENTS = [
    'CurrentProgramSceneChanged',
    'CurrentPreviewSceneChanged',
    'SceneTransitionStarted',
    'SceneTransitionEnded',
    'StudioModeStateChanged',
    'SceneItemEnableStateChanged',
  ];
  let obs;
  let seen;
  let uiSeen;
  before(async () => {
    await open.command('load', MODEL);
    ({ obs } = await client(open));
    seen = recorder(obs, SCENE_EVENTS);
    const { obs: uiOnly } = await client(open, undefined, {
      eventSubscriptions: EventSubscription.Ui,
    });
    uiSeen = recorder(uiOnly, SCENE_EVENTS);
  });

  // The events that follow `from`, once there are `count` of them.
  const after = (from, count) => until(`${count} events`, () => seen.length >= from + count)
    .then(() => seen.slice(from));

  test('a cut, by the fake and by the client', async () => {
    let from = seen.length;
    assert.equal(await open.command('cut', 'Close'), 'ok');
    assert.deepEqual(
      (await after(from, 1)).map((e) => [e.type, e.data.sceneName]),
      [['CurrentProgramSceneChanged', 'Close']],
    );
    from = seen.length;
    await obs.call('SetCurrentProgramScene', { sceneName: 'Stage' });
    assert.deepEqual(
      (await after(from, 1)).map((e) => [e.type, e.data.sceneName]),
      [['CurrentProgramSceneChanged', 'Stage']],
    );
    assert.equal((await obs.call('GetCurrentProgramScene')).sceneName, 'Stage');
  });

  test('a transition in studio mode; an item switched on', async () => {
    let from = seen.length;
    assert.equal(await open.command('studio', true), 'ok');
    assert.deepEqual((await after(from, 1))[0].data, { studioModeEnabled: true });
    assert.equal((await obs.call('GetCurrentPreviewScene')).sceneName, 'Stage');
    from = seen.length;
    assert.equal(await open.command('preview', 'Nested'), 'ok');
    assert.equal(await open.command('transition', 'Nested'), 'ok');
    assert.equal(await open.command('end_transition'), 'ok');
    assert.equal(await open.command('enable', 'Nested', 2, true), 'ok');
    assert.deepEqual(
      (await after(from, 6)).map((e) => [e.type, e.data.sceneName ?? e.data.transitionName]),
      [
        ['CurrentPreviewSceneChanged', 'Nested'],
        ['SceneTransitionStarted', 'Fade'],
        ['CurrentProgramSceneChanged', 'Nested'],
        ['CurrentPreviewSceneChanged', 'Stage'],
        ['SceneTransitionEnded', 'Fade'],
        ['SceneItemEnableStateChanged', 'Nested'],
      ],
    );
    assert.deepEqual(seen.at(-1).data.sceneItemId, 2);
    assert.deepEqual(seen.at(-1).data.sceneItemEnabled, true);
    assert.deepEqual(
      (await obs.call('GetSceneItemList', { sceneName: 'Nested' })).sceneItems.map(
        (i) => i.sceneItemEnabled,
      ),
      [true, true],
    );
  });

  test('a client gets only the categories it subscribed to', async () => {
    assert.equal(await open.command('studio', false), 'ok');
    await until('studio mode off', () =>
      uiSeen.some((e) => e.data.studioModeEnabled === false),
    );
    // Every scene event above went out to it before this one, had it been sent.
    assert.deepEqual(
      uiSeen.map((e) => [e.type, e.data.studioModeEnabled]),
      [
        ['StudioModeStateChanged', true],
        ['StudioModeStateChanged', false],
      ],
    );
  });
});
