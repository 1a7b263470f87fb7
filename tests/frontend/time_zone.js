// Runs `body` with the process's time zone set to `zone`, then puts it back:
// for the page's rules that show local times.
function inZone(zone, body) {
  const before = process.env.TZ;
  process.env.TZ = zone;
  try {
    body();
  } finally {
    if (before === undefined) delete process.env.TZ;
    else process.env.TZ = before;
  }
}

module.exports = { inZone };
