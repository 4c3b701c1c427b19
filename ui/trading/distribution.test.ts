import { describe, expect, it } from 'vitest'
import type { ChannelAccount } from '@/stores'
import type { AccountListing, DistributionCheck } from './api'
import {
  canDistribute,
  delistPreviewItem,
  distributionReport,
  dropFullStores,
  leadText,
  listingRefusal,
  preselectStores,
  relistModes,
  subjectText,
  toInstant,
} from './distribution'
import {
  awaitingDelist,
  awaitingDelistHeading,
  imageSyncBlock,
  listingBadgeVariant,
  listingStatusWord,
  productLink,
  storeProductRows,
} from './listingTexts'
import { duplicatePlatforms, pickerItem, storeProblems } from './storePicker'

const store = (id: string, over: Partial<ChannelAccount> = {}): ChannelAccount =>
  ({
    id,
    channelCode: 'pangxie',
    channelName: '螃蟹',
    iconUrl: '',
    channelEnabled: true,
    accountType: 'merchant',
    storeName: `店${id}`,
    notes: '',
    externalUserId: 'U1',
    loginAccountMasked: '',
    credentialBound: true,
    connectionStatus: 'verified',
    enabled: true,
    updatedAt: '',
    sellerPhone: '',
    contactQq: '',
    contactWechat: '',
    subAccountId: '',
    ...over,
  }) as ChannelAccount

describe('canDistribute', () => {
  const cases: Array<[Record<string, string>, string, boolean]> = [
    [{ accountStatus: '正常', status: '待上架' }, 'list', true],
    [{ accountStatus: '正常', status: '已上架' }, 'list', true],
    [{ accountStatus: '正常', status: '出售中' }, 'list', false],
    [{ accountStatus: '正常', status: '待上架', recoveryStatus: '回收中' }, 'list', false],
    [{ accountStatus: '问题号', status: '已上架' }, 'list', false],
    [{ accountStatus: '作废号', status: '已上架' }, 'delist', false],
    [{ accountStatus: '正常', status: '已上架' }, 'delist', true],
    [{ accountStatus: '正常', status: '待上架' }, 'renovate', false],
    [{ accountStatus: '正常', status: '已上架', recoveryStatus: '回收中' }, 'sync', true],
  ]
  it.each(cases)('%o %s → %s', (account, action, expected) => {
    expect(canDistribute(account, action as never)).toBe(expected)
  })
})

describe('distribution flow', () => {
  it('preselects the first verified store of each platform', () => {
    const stores = [
      store('a', { connectionStatus: 'expired' }),
      store('b'),
      store('c'),
      store('d', { channelCode: 'panzhi', channelName: '盼之' }),
    ]
    expect(preselectStores(stores)).toEqual(['b', 'd'])
  })

  it('drops stores that already carry every account', () => {
    const check: DistributionCheck = {
      items: [
        { storeId: 'a', listed: ['1', '2', '3'], scheduled: [], problems: [] },
        { storeId: 'b', listed: ['1', '2'], scheduled: [], problems: [] },
        { storeId: 'c', listed: ['1'], scheduled: ['2', '3'], problems: [] },
      ],
      failures: [],
    }
    expect(dropFullStores(['a', 'b', 'c'], check, 3)).toEqual(['b'])
  })

  it('checks a list confirmation in order', () => {
    const now = new Date(2026, 0, 10, 8, 0).getTime()
    const local = (minutes: number) => {
      const d = new Date(now + minutes * 60_000)
      const two = (n: number) => String(n).padStart(2, '0')
      return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}`
    }
    const stores = [store('a')]
    const problem: DistributionCheck = {
      items: [{ storeId: 'a', listed: [], scheduled: [], problems: [{ accountId: '1', number: 'Z1', reason: '资料不全' }] }],
      failures: [],
    }
    const base = { stores, selected: ['a'], scheduledAt: '', leadMinutes: 120 }
    const cases: Array<[Partial<typeof base> & { check?: DistributionCheck }, string]> = [
      [{ selected: [] }, '请至少选择一个店铺'],
      [{ check: problem }, '资料不全，请先补齐或取消勾选资料不全的店铺'],
      [{ check: { items: [], failures: [{ accountId: '1', number: 'Z1', reason: 'x' }] } }, '资料不全，请先补齐或取消勾选资料不全的店铺'],
      [{ scheduledAt: 'soon' }, '请选择预约时间'],
      [{ scheduledAt: local(100) }, '预约时间最早为 2 小时后'],
      [{ scheduledAt: local(119) }, ''],
      [{ scheduledAt: local(90), leadMinutes: 90 }, ''],
      [{ scheduledAt: local(60), leadMinutes: 90 }, '预约时间最早为 90 分钟后'],
      [{ scheduledAt: local(7 * 24 * 60 + 1) }, '预约时间最晚为 7 天内'],
      [{}, ''],
    ]
    for (const [over, message] of cases) expect(listingRefusal({ ...base, ...over }, now)).toBe(message)
  })

  it('sends relist modes for every chosen store', () => {
    const check: DistributionCheck = {
      items: [
        { storeId: 'a', listed: [], scheduled: [], problems: [], original: { code: 'SN1' } },
        { storeId: 'b', listed: [], scheduled: [], problems: [], original: { reason: '平台无原商品' } },
        { storeId: 'c', listed: [], scheduled: [], problems: [], original: { code: 'SN2' } },
      ],
      failures: [],
    }
    expect(relistModes(['a', 'b', 'c'], { c: 'new' }, check)).toEqual({ a: 'original', b: 'new', c: 'new' })
  })

  it('reports the result', () => {
    expect(distributionReport('上架', { tasks: [{ total: 4 }], failures: [] })).toEqual({
      kind: 'toast',
      text: '已生成上架任务，共 4 条明细',
      viewTasks: true,
    })
    expect(distributionReport('同步状态', { tasks: [], failures: [] })).toEqual({ kind: 'toast', text: '同步状态完成', viewTasks: false })
    expect(
      distributionReport('上架', {
        tasks: [{ total: 1 }],
        failures: [
          { number: 'Z1', reason: '问题号不能上架', partial: false },
          { number: 'Z2', reason: '资料不全：店A缺首图', partial: true },
          { number: '', reason: '账号不存在', partial: false },
        ],
      }),
    ).toEqual({
      kind: 'dialog',
      title: '2 个账号未处理，1 个账号部分店铺未上架',
      lines: ['已生成任务，共 1 条明细', 'Z1：问题号不能上架', 'Z2：资料不全：店A缺首图', '—：账号不存在'],
    })
    const scheduled = distributionReport('上架', { tasks: [{ total: 2 }], failures: [] }, '2026-03-01T10:00:00+08:00')
    expect(scheduled.kind === 'toast' && scheduled.text).toMatch(/^已预约 .* 上架，共 2 条明细$/)
  })

  it('words subjects, lead times and instants', () => {
    expect(subjectText([{ number: 'ZH1' }])).toBe('账号 ZH1')
    expect(subjectText([{}, {}, {}])).toBe('3 个账号')
    expect([leadText(120), leadText(90), leadText(60)]).toEqual(['2 小时', '90 分钟', '1 小时'])
    const at = toInstant('2026-03-01T10:05')
    expect(at).toMatch(/^2026-03-01T10:05:00[+-]\d{2}:\d{2}$/)
    expect(new Date(at).getTime()).toBe(new Date(2026, 2, 1, 10, 5).getTime())
    expect(toInstant('tomorrow')).toBe('')
  })

  it('describes delist preview stores', () => {
    const one = { storeId: 's', channelCode: 'pangxie', channelName: '螃蟹' }
    expect(delistPreviewItem({ ...one, listings: [{ number: 'Z1' }] }, false)).toEqual({
      badge: '平台无商品，直接撤下',
      tone: 'warn',
      extra: '',
    })
    expect(
      delistPreviewItem({ ...one, listings: [{ number: 'Z1', externalId: '1', externalCode: 'SN1', syncStatus: '上架中' }] }, true),
    ).toEqual({
      badge: '上架中 · SN1',
      tone: 'ok',
      extra: 'Z1',
    })
    expect(delistPreviewItem({ ...one, listings: [{ number: 'Z1', externalId: '1' }, { number: 'Z2' }] }, true)).toEqual({
      badge: '2 个账号',
      tone: 'ok',
      extra: '其中 1 个平台无商品，直接撤下',
    })
  })
})

describe('store picker items', () => {
  const item = (
    listed: number,
    scheduled: number,
    problems = 0,
    over: Partial<ChannelAccount> = {},
    original?: { code?: string; reason?: string },
  ) =>
    pickerItem(
      store('s', over),
      {
        storeId: 's',
        listed: Array.from({ length: listed }, (_, i) => `l${i}`),
        scheduled: Array.from({ length: scheduled }, (_, i) => `s${i}`),
        scheduledAt: scheduled ? '2026-06-01T02:00:00Z' : undefined,
        problems: Array.from({ length: problems }, (_, i) => ({ accountId: `p${i}`, number: `P${i}`, reason: 'x' })),
        original,
      },
      3,
    )
  it.each([
    ['two of three on sale', item(2, 0), { badge: '已登录', disabled: false, extra: '2 个账号已在售，会跳过' }],
    ['all three on sale', item(3, 0), { badge: '已在售', disabled: true }],
    [
      'one scheduled and two listed',
      item(2, 1),
      { badge: '预约中', disabled: true, extra: expect.stringMatching(/^预约 .* 上架，可在任务中心取消$/) },
    ],
    ['expired with missing data', item(0, 0, 2, { connectionStatus: 'expired' }), { badge: '登录已失效', disabled: true }],
    ['connecting', item(0, 0, 0, { connectionStatus: 'connecting' }), { badge: '登录中', disabled: true }],
    ['never signed in', item(0, 0, 0, { connectionStatus: 'unverified' }), { badge: '未登录', disabled: true }],
    ['missing data', item(0, 0, 2), { badge: '资料不全 2', tone: 'danger', disabled: false }],
    ['an original product', item(0, 0, 0, {}, { code: 'SN9' }), { extra: '原商品 SN9', originalCode: 'SN9' }],
    ['no original', item(0, 0, 0, {}, { reason: '平台无原商品' }), { extra: '平台无原商品，新建商品' }],
    ['name and notes', item(0, 0, 0, { notes: '备注' }), { name: '店s', extra: '备注' }],
    ['notes only', item(0, 0, 0, { storeName: '', notes: '备注' }), { name: '备注', extra: '' }],
  ])('%s', (_name, got, want) => expect(got).toMatchObject(want))

  it('warns of several stores of one platform and lists missing data', () => {
    const stores = [store('a'), store('b'), store('c', { channelCode: 'panzhi', channelName: '盼之' })]
    expect(duplicatePlatforms(stores, ['a', 'b', 'c'])).toEqual(['螃蟹'])
    expect(duplicatePlatforms(stores, ['a', 'c'])).toEqual([])
    const check: DistributionCheck = {
      items: [
        {
          storeId: 'c',
          listed: [],
          scheduled: [],
          problems: [
            { accountId: '1', number: 'Z1', reason: '', fields: [{ label: '联系手机号', hint: 'h', store: true }] },
            {
              accountId: '2',
              number: 'Z2',
              reason: '',
              fields: [
                { label: '联系手机号', hint: 'h', store: true },
                { label: '首图', hint: 'h2', store: false },
              ],
            },
            { accountId: '3', number: 'Z3', reason: '游戏未适配' },
          ],
        },
      ],
      failures: [],
    }
    const [p] = storeProblems(stores, ['c'], check)
    expect(p.storeFields.map((f) => f.label)).toEqual(['联系手机号'])
    expect(p.accounts.map((a) => [a.number, a.fields.map((f) => f.label)])).toEqual([
      ['Z2', ['首图']],
      ['Z3', ['游戏未适配']],
    ])
  })
})

describe('listing texts', () => {
  const l = (over: Partial<AccountListing>): AccountListing => ({ id: 'l', ...over })
  it.each([
    [l({ withdrawnAt: 'x', relistError: 'e' }), '重新上架失败', 'destructive'],
    [l({ withdrawnAt: 'x', syncStatus: '上架中' }), '已撤下', 'secondary'],
    [l({ syncStatus: '上架中' }), '上架中', 'default'],
    [l({ reviewResult: '审核被拒' }), '审核被拒', 'destructive'],
    [l({ syncStatus: '推送失败' }), '推送失败', 'destructive'],
    [l({ syncStatus: '待审核' }), '待审核', 'secondary'],
    [l({}), '—', 'secondary'],
  ])('status word of %o', (listing, word, variant) => {
    expect(listingStatusWord(listing)).toBe(word)
    expect(listingBadgeVariant(word)).toBe(variant)
  })

  it('marks only the other stores as awaiting delist after a sale', () => {
    const account = { status: '出售中', saleListingId: 'A' }
    const ls = [
      l({ id: 'A', channelName: '螃蟹·店A' }),
      l({ id: 'B', channelName: '盼之·店B' }),
      l({ id: 'C', channelName: '螃蟹·店C', withdrawnAt: 'x' }),
      l({ id: 'D', channelName: '螃蟹·店D', reviewResult: '审核被拒' }),
    ]
    expect(ls.map((x) => awaitingDelist(account, x))).toEqual([false, true, false, false])
    expect(awaitingDelistHeading(account, ls)).toBe('账号已转为售中，盼之待下架，可重试自动下架')
    expect(awaitingDelistHeading({ status: '已上架' }, ls)).toBe('')
  })

  it('decides picture sync, links and the figures table', () => {
    expect(imageSyncBlock(l({}))).toBe('未关联平台商品编号')
    expect(imageSyncBlock(l({ externalId: '1', withdrawnAt: 'x' }))).toBe('已下架，平台详情页不再展示上架图')
    expect(imageSyncBlock(l({ externalId: '1', syncStatus: '待审核' }))).toBe('平台状态为「待审核」，上架中后才有上架图')
    expect(imageSyncBlock(l({ externalId: '1' }))).toBe('平台状态为「未同步」，上架中后才有上架图')
    expect(imageSyncBlock(l({ externalId: '1', syncStatus: '交易中' }))).toBe('')
    expect(productLink(l({ externalUrl: 'javascript:alert(1)' }))).toBe('')
    expect(productLink(l({ externalUrl: 'https://x/goods/1' }))).toBe('https://x/goods/1')
    const rows = storeProductRows([
      l({ id: '1', storeId: 's1', channelName: '螃蟹', reviewResult: '审核通过', createdAt: '2026-01-01', externalId: 'old' }),
      l({
        id: '2',
        storeId: 's1',
        channelName: '螃蟹',
        reviewResult: '审核通过',
        createdAt: '2026-02-01',
        externalCode: 'SN2',
        syncStatus: '上架中',
      }),
      l({ id: '3', storeId: 's2', channelName: '盼之', reviewResult: '待审核', createdAt: '2026-02-01' }),
      l({ id: '4', storeId: 's3', channelName: '盼之', reviewResult: '审核通过', withdrawnAt: 'x', createdAt: '2026-02-01' }),
    ])
    // Sorted by platform name in pinyin order: 盼 (pàn) before 螃 (páng).
    expect(rows.map((r) => [r.store, r.status, r.code])).toEqual([
      ['盼之', '已撤下', ''],
      ['螃蟹', '上架中', 'SN2'],
    ])
  })
})

describe('issue dialog rules', () => {
  it('offers each conflict its resolutions and moves off an empty tab', async () => {
    const { canAdopt, canCorrect, nextTab } = await import('./issues/issueRules')
    const conflict = (field: string) => ({ field }) as Parameters<typeof canAdopt>[0]
    expect([canAdopt(conflict('uid')), canCorrect(conflict('uid'))]).toEqual([true, true])
    expect([canAdopt(conflict('status')), canCorrect(conflict('status'))]).toEqual([false, false])
    expect(nextTab('多店在售', { 多店在售: 1, 待补录: 2 })).toBe('多店在售')
    expect(nextTab('多店在售', { 多店在售: 0, 待补录: 2 })).toBe('待补录')
    // Nothing left anywhere: the current tab stays (shown with its count 0).
    expect(nextTab('多店在售', {})).toBe('多店在售')
  })
})
