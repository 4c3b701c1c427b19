import { describe, expect, it } from 'vitest'
import {
  callbackUrlError,
  canSaveFields,
  CALLBACK_URL_MESSAGE,
  filterTenants,
  integerFieldError,
  maskedSecret,
  RENOVATE_FIELDS,
  roleReadOnly,
  SESSION_CHECK_FIELD,
  showsRemovalNote,
  signInNameError,
  SIGN_IN_NAME_MESSAGE,
  SYNC_FIELD,
} from './rules'
import type { TenantRecord } from './types'

const tenant = (id: string, name: string, code: string, enabled = true): TenantRecord => ({
  id,
  name,
  code,
  enabled,
  customerService: false,
  bindingCode: '',
  permissions: [],
  loginUsername: '',
  isSuperAdmin: false,
})

describe('tenant rows', () => {
  const rows = [
    tenant('a', '租户甲 Alpha', 'T000001'),
    tenant('b', '乙公司', 'T000002', false),
    { ...tenant('s', '平台', 'T0'), isSuperAdmin: true },
  ]
  it.each([
    [{ keyword: 'alpha t0000' }, ['a']],
    [{ keyword: '  ALPHA ' }, ['a']],
    [{ keyword: 't00000' }, ['a', 'b']],
    [{ status: 'disabled' as const }, ['b']],
    [{ status: 'enabled' as const, keyword: '乙' }, []],
    [{ focusId: 'b', keyword: 'alpha', status: 'enabled' as const }, ['b']],
    [{}, ['a', 'b']],
  ])('%j shows %j', (filter, ids) => {
    expect(filterTenants(rows, filter).map((r) => r.id)).toEqual(ids)
  })
})

describe('sign-in name', () => {
  it.each([
    ['abc', SIGN_IN_NAME_MESSAGE],
    ['1abc', SIGN_IN_NAME_MESSAGE],
    ['ab c', SIGN_IN_NAME_MESSAGE],
    ['ab_1', ''],
    ['', '请输入登录账号'],
  ])('%j → %j', (value, message) => expect(signInNameError(value)).toBe(message))
})

describe('callback address', () => {
  it.each([
    ['', ''],
    ['http://x', ''],
    ['https://x/y', ''],
    ['ftp://x', CALLBACK_URL_MESSAGE],
    ['http://a b', CALLBACK_URL_MESSAGE],
    ['HTTP://x', CALLBACK_URL_MESSAGE],
    ['http://', CALLBACK_URL_MESSAGE],
    [`https://x/${'a'.repeat(491)}`, '最多500字'],
  ])('%j → %j', (value, message) => expect(callbackUrlError(value)).toBe(message))
})

describe('settings fields', () => {
  it.each([
    [RENOVATE_FIELDS[0], 0, ''],
    [RENOVATE_FIELDS[0], 300, ''],
    [RENOVATE_FIELDS[0], 301, '最多 300 秒'],
    [RENOVATE_FIELDS[0], 1.5, '请输入整数'],
    [RENOVATE_FIELDS[0], '', '请输入下架后等待'],
    [SESSION_CHECK_FIELD, 1, ''],
    [SESSION_CHECK_FIELD, 60, ''],
    [SESSION_CHECK_FIELD, 61, '最多 60 分钟'],
    [SYNC_FIELD, 0, '最少 1 分钟'],
    [SYNC_FIELD, 1, ''],
    [SYNC_FIELD, 1440, ''],
  ])('%s %j → %j', (field, value, message) => expect(integerFieldError(field, value)).toBe(message))

  it('notes removals only when lowering the recent pages', () => {
    expect([showsRemovalNote(8, 5), showsRemovalNote(8, 8), showsRemovalNote(8, 12)]).toEqual([true, false, false])
  })

  it('enables saving only for a valid change', () => {
    const stored = { intervalMinutes: 20 }
    expect(canSaveFields([SYNC_FIELD], stored, { intervalMinutes: '20' })).toBe(false)
    expect(canSaveFields([SYNC_FIELD], stored, { intervalMinutes: '30' })).toBe(true)
    expect(canSaveFields([SYNC_FIELD], stored, { intervalMinutes: '0' })).toBe(false)
  })
})

describe('platform role dialog', () => {
  it.each([
    [{ canManage: false, canEdit: true }, true],
    [{ canManage: true, canEdit: 'true' }, true],
    [{ canManage: true, canEdit: true }, false],
    [{ canManage: true, creating: true, canCreate: 1 }, true],
    [{ canManage: true, creating: true, canCreate: true }, false],
    [{ canManage: true, canEdit: true, systemRole: true }, true],
  ])('%j → read-only %s', (opts, readOnly) => expect(roleReadOnly(opts)).toBe(readOnly))
})

describe('masked secret', () => {
  it.each([
    ['0123456789abcdef', '012345678••••••••'],
    ['012345678', '012345678••••••••'],
    ['', ''],
  ])('%j → %j', (secret, masked) => expect(maskedSecret(secret)).toBe(masked))
})
