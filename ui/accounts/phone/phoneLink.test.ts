import { describe, expect, it } from 'vitest'
import { phoneUploadLink } from './phoneLink'

describe('phone upload link', () => {
  it.each([
    [
      'browser on loopback, one LAN host with port',
      'http://localhost:1420',
      ['192.168.1.8:8081'],
      'http://192.168.1.8:8081/m/upload/T',
      false,
    ],
    [
      'browser on loopback, LAN host without port takes the origin port',
      'http://127.0.0.1:1420',
      ['192.168.1.8'],
      'http://192.168.1.8:1420/m/upload/T',
      false,
    ],
    ['loopback origin without port', 'http://localhost', ['10.0.0.2'], 'http://10.0.0.2/m/upload/T', false],
    ['IPv6 loopback', 'http://[::1]:8080', ['10.0.0.2:8081'], 'http://10.0.0.2:8081/m/upload/T', false],
    ['page on a LAN address', 'http://192.168.1.8:8080', ['10.0.0.9:8081'], 'http://192.168.1.8:8080/m/upload/T', false],
    ['page on a domain', 'https://shop.example.com', [], 'https://shop.example.com/m/upload/T', false],
    [
      'desktop window: the service origin on loopback',
      'http://127.0.0.1:8080',
      ['192.168.1.8:8081', '10.0.0.2:8081'],
      'http://192.168.1.8:8081/m/upload/T',
      false,
    ],
    ['no LAN host known', 'http://localhost:8080', [], 'http://localhost:8080/m/upload/T', true],
    ['blank entries are skipped', 'http://localhost:8080', [' ', '172.16.0.4:9'], 'http://172.16.0.4:9/m/upload/T', false],
  ])('%s', (_name, origin, hosts, url, unreachable) => {
    expect(phoneUploadLink(origin, hosts, 'T')).toEqual({ url, unreachable })
  })

  it('escapes the token', () => {
    expect(phoneUploadLink('https://a.example', [], 'a/b').url).toBe('https://a.example/m/upload/a%2Fb')
  })
})
