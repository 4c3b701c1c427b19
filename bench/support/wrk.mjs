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
// connections with the session `cookie` and any extra request `headers`; answers the rate and
// the p50 and p99 in ms. Any answer other than 2xx fails the run.
export function runWrk({ origin, cookie = '', paths, connections, seconds, folder, headers = {}, label = 'wrk' }) {
  const script = join(folder, 'paths.lua')
  writeFileSync(
    script,
    `local paths = {${paths.map((p) => JSON.stringify('/api/v1' + p)).join(',')}}\n` +
      'local i = 0\nrequest = function()\n  i = i + 1\n  return wrk.format("GET", paths[(i % #paths) + 1])\nend\n',
  )
  const extra = cookie ? { ...headers, Cookie: cookie } : headers
  return figures(label, wrk(['-s', script, ...headerArgs(extra), origin + '/'], connections, seconds))
}

// runWrk, printed as one line against a target; returns the p99 in ms.
export function measureGets({ label, targetMs, ...load }) {
  const { rate, p50, p99 } = runWrk({ label, ...load })
  console.log(`${label}: ${rate.toFixed(0)}/s, p50 ${p50.toFixed(2)} ms, p99 ${p99.toFixed(2)} ms ${p99 < targetMs ? '(ok)' : `(over the ${targetMs} ms target)`}`)
  return p99
}

// One wrk run against `url` with extra request headers (a cookie, an Authorization, ...);
// returns the throughput and the p99 in ms. Any answer other than 2xx fails the run.
export function wrkRun({ url, headers = {}, connections, seconds }) {
  const { rate, p99 } = figures(url, wrk([...headerArgs(headers), url], connections, seconds))
  return { rate, p99 }
}

// The figures' lines of a report: label, value and whether the target was met.
export const line = (label, value, width = 48) => console.log(`  ${label.padEnd(width)} ${value}`)
export const verdict = (ok) => (ok ? 'ok' : 'MISSED')

function headerArgs(headers) {
  return Object.entries(headers).flatMap(([name, value]) => ['-H', `${name}: ${value}`])
}

function wrk(args, connections, seconds) {
  return execFileSync('wrk', ['-t', '2', '-c', String(connections), '-d', `${seconds}s`, '--latency', ...args], { encoding: 'utf8' })
}

function figures(label, out) {
  if (/Non-2xx/.test(out)) throw new Error(`${label}: error answers under load\n${out}`)
  return {
    rate: Number(/Requests\/sec:\s+([\d.]+)/.exec(out)?.[1] ?? 0),
    p50: toMs(/\s50%\s+(\S+)/.exec(out)?.[1] ?? ''),
    p99: toMs(/\s99%\s+(\S+)/.exec(out)?.[1] ?? ''),
  }
}
