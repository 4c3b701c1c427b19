// Latency under load comes from wrk (a second process written for it): a Node client
// would measure its own event loop long before the service's.
import { execFileSync } from 'node:child_process'
import { writeFileSync } from 'node:fs'
import { join } from 'node:path'

function toMs(text) {
  const m = /^([\d.]+)(us|ms|s)$/.exec(text)
  if (!m) return NaN
  return Number(m[1]) * (m[2] === 'us' ? 0.001 : m[2] === 's' ? 1000 : 1)
}

// GETs `paths` (under /api/v1 of `origin`) in rotation for `seconds` over `connections`
// connections with the session `cookie`; prints one line and returns the p99 in ms.
// Any answer other than 2xx fails the run.
export function measureGets({ label, origin, cookie, paths, connections, seconds, targetMs, folder, headers = {} }) {
  const script = join(folder, 'paths.lua')
  writeFileSync(
    script,
    `local paths = {${paths.map((p) => JSON.stringify('/api/v1' + p)).join(',')}}\n` +
      'local i = 0\nrequest = function()\n  i = i + 1\n  return wrk.format("GET", paths[(i % #paths) + 1])\nend\n',
  )
  const out = execFileSync(
    'wrk',
    [
      '-t',
      '2',
      '-c',
      String(connections),
      '-d',
      `${seconds}s`,
      '--latency',
      ...(cookie ? ['-H', `Cookie: ${cookie}`] : []),
      ...headerArgs(headers),
      '-s',
      script,
      origin + '/',
    ],
    { encoding: 'utf8' },
  )
  const p50 = toMs(/\s50%\s+(\S+)/.exec(out)?.[1] ?? '')
  const p99 = toMs(/\s99%\s+(\S+)/.exec(out)?.[1] ?? '')
  const rate = /Requests\/sec:\s+([\d.]+)/.exec(out)?.[1] ?? '?'
  if (/Non-2xx/.test(out)) throw new Error(`${label}: error answers under load\n${out}`)
  console.log(
    `${label}: ${Number(rate).toFixed(0)}/s, p50 ${p50.toFixed(2)} ms, p99 ${p99.toFixed(2)} ms ${p99 < targetMs ? '(ok)' : `(over the ${targetMs} ms target)`}`,
  )
  return p99
}

function headerArgs(headers) {
  return Object.entries(headers).flatMap(([name, value]) => ['-H', `${name}: ${value}`])
}

// One wrk run against `url` with extra request headers (a cookie, an Authorization, ...);
// returns the throughput and the p99 in ms. Any answer other than 2xx fails the run.
export function wrkRun({ url, headers = {}, connections, seconds }) {
  const out = execFileSync('wrk', ['-t', '2', '-c', String(connections), '-d', `${seconds}s`, '--latency', ...headerArgs(headers), url], {
    encoding: 'utf8',
  })
  if (/Non-2xx/.test(out)) throw new Error(`error answers under load: ${url}\n${out}`)
  return { rate: Number(/Requests\/sec:\s+([\d.]+)/.exec(out)?.[1]), p99: toMs(/\s99%\s+(\S+)/.exec(out)?.[1] ?? '') }
}
