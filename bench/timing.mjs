// What the page benchmarks share to time a page: the check of the page's
// stamps' clock against its Date.now(), and percentiles of sorted figures.

// Date.now() against the stamps' clock (performance.timeOrigin +
// performance.now()), a few times over.
export const CLOCK_CHECK = `(() => {
  const d = [];
  for (let i = 0; i < 20; i += 1) d.push(Date.now() - (performance.timeOrigin + performance.now()));
  return d;
})()`;

export const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))];
