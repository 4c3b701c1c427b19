// The address a phone opens for an upload link. It is built from the service's
// origin (the page's own origin in a browser, the service origin in the desktop
// window): a loopback origin cannot be reached from a phone, so the first LAN
// host takes its place; an entry with a port is used as it stands, one without
// takes the origin's port.

const LOOPBACK = new Set(['localhost', '127.0.0.1', '[::1]'])

export interface PhoneLink {
  url: string
  /** The link cannot work from a phone (only loopback addresses are known). */
  unreachable: boolean
}

function hasPort(host: string): boolean {
  return host.startsWith('[') ? /\]:\d+$/.test(host) : /:\d+$/.test(host)
}

export function phoneLinkBase(serviceOrigin: string, lanHosts: readonly string[]): { base: string; unreachable: boolean } {
  const origin = new URL(serviceOrigin)
  if (!LOOPBACK.has(origin.hostname)) return { base: origin.origin, unreachable: false }
  const lan = lanHosts.find((h) => h.trim() !== '')
  if (!lan) return { base: origin.origin, unreachable: true }
  const host = lan.trim()
  const withPort = hasPort(host) || !origin.port ? host : `${host}:${origin.port}`
  return { base: `${origin.protocol}//${withPort}`, unreachable: false }
}

export function phoneUploadLink(serviceOrigin: string, lanHosts: readonly string[], token: string): PhoneLink {
  const { base, unreachable } = phoneLinkBase(serviceOrigin, lanHosts)
  return { url: `${base}/m/upload/${encodeURIComponent(token)}`, unreachable }
}
