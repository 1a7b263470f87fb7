"""Announces tally lights over mDNS/DNS-SD for the discovery tests.

Runs inside a network namespace that the test made, with Debian's
python3-zeroconf, an mDNS stack independent of the one under test.

    announce_lights.py ADDRESS LIGHTS_JSON

ADDRESS is the local address to speak mDNS from. LIGHTS_JSON is a list of
{"name", "port", "addresses", "txt"}, where each TXT string is given as text
whose code points 0-255 are its bytes, so that tests can send any bytes.
Prints "ready" once every light is announced, then reads commands, one a line:
"withdraw N" sends light N's goodbye and prints "withdrawn N". At the end of
its input it withdraws the rest and exits.
"""

import asyncio
import json
import sys

from zeroconf import IPVersion, ServiceInfo
from zeroconf.asyncio import AsyncZeroconf

SERVICE_TYPE = "_ikaniptally._tcp.local."


def txt_record(strings):
    # A light with no properties still sends one empty string, as DNS-SD asks.
    if not strings:
        return b"\x00"
    out = b""
    for text in strings:
        raw = text.encode("latin-1")
        out += bytes([len(raw)]) + raw
    return out


async def main():
    address, lights = sys.argv[1], json.loads(sys.argv[2])
    zc = AsyncZeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
    infos = [
        ServiceInfo(
            SERVICE_TYPE,
            light["name"] + "." + SERVICE_TYPE,
            port=light["port"],
            properties=txt_record(light["txt"]),
            server="light%d.local." % index,
            parsed_addresses=light["addresses"],
        )
        for index, light in enumerate(lights)
    ]
    registrations = [await zc.async_register_service(info) for info in infos]
    await asyncio.gather(*registrations)
    print("ready", flush=True)

    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            break
        command, _, argument = line.strip().partition(" ")
        if command == "withdraw":
            index = int(argument)
            await (await zc.async_unregister_service(infos[index]))
            print("withdrawn %d" % index, flush=True)
    await zc.async_close()


asyncio.run(main())
