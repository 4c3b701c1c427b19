import { describe, expect, it } from 'vitest'
import { credentials, initialValues, storeFields, validateStoreForm, type StoreFormValues } from './storeForm'

const base = (): StoreFormValues => initialValues(null, 'pangxie')

describe('store form rules', () => {
  it('gives each field its message', () => {
    const cases: Array<[string, (v: StoreFormValues) => void, string, string]> = [
      ['no platform', (v) => (v.target = ''), 'target', '请选择平台'],
      ['store name', (v) => (v.storeName = '店'.repeat(51)), 'storeName', '最多 50 个字'],
      ['phone', (v) => (v.sellerPhone = '12a45'), 'sellerPhone', '只能包含数字、加号或短横线，5 到 20 位'],
      ['qq', (v) => (v.contactQq = '01234'), 'contactQq', '须为 5 到 12 位数字'],
      ['wechat short', (v) => (v.contactWechat = 'ab1'), 'contactWechat', '5 到 30 位'],
      ['wechat characters', (v) => (v.contactWechat = 'ab cd1'), 'contactWechat', '只能包含字母、数字、下划线或短横线'],
      ['ratio', (v) => (v.distribution.ratio = 1001), 'distribution.ratio', '最大 1000'],
      ['ratio fraction', (v) => (v.distribution.ratio = 1.5), 'distribution.ratio', '须为整数'],
      ['markup', (v) => (v.distribution.markup = '1.234'), 'distribution.markup', '须为金额，最多两位小数，可为负数'],
      [
        'range max = min',
        (v) => (v.distribution.priceRanges = [{ min: '100', max: '100', ratio: 100, markup: '0' }]),
        'distribution.priceRanges.0.max',
        '须大于最小价格',
      ],
      [
        'window format',
        (v) => (v.distribution.renovateWindows = [{ start: '9:00', end: '10:00' }]),
        'distribution.renovateWindows.0.start',
        '格式为 HH:MM',
      ],
      [
        'window order',
        (v) => (v.distribution.renovateWindows = [{ start: '10:00', end: '09:00' }]),
        'distribution.renovateWindows.0.end',
        '须晚于开始时间',
      ],
      ['no window', (v) => (v.distribution.renovateWindows = []), 'distribution.renovateWindows', '至少一段'],
      ['interval', (v) => (v.distribution.intervalSeconds = 601), 'distribution.intervalSeconds', '最大 600'],
    ]
    for (const [name, change, field, message] of cases) {
      const v = base()
      change(v)
      const r = validateStoreForm(v)
      expect([name, r.ok ? undefined : r.errors[field]]).toEqual([name, message])
    }
    const open = base()
    open.distribution.priceRanges = [{ min: '0', max: '', ratio: 100, markup: '0' }]
    expect(validateStoreForm(open).ok).toBe(true)
  })

  it('sends merchant and an empty sub-account unless the platform offers personal, and credentials only when typed', () => {
    const v = base()
    v.accountType = 'personal'
    v.subAccountId = 'sub_1'
    const r = validateStoreForm(v)
    if (!r.ok) throw new Error('invalid')
    expect(storeFields(r.data)).toMatchObject({ channelCode: 'pangxie', accountType: 'personal', subAccountId: '' })
    expect(credentials(r.data)).toEqual({})
    const p = { ...base(), target: 'panzhi', accountType: 'personal' as const, subAccountId: 'sub_1', password: 'pw' }
    const rp = validateStoreForm(p)
    if (!rp.ok) throw new Error('invalid')
    expect(storeFields(rp.data)).toMatchObject({ accountType: 'merchant', subAccountId: 'sub_1' })
    expect(credentials(rp.data)).toEqual({ password: 'pw' })
  })
})
