// @vitest-environment happy-dom
// The report pages with canned answers: the subscription switch (on without recipients opens the
// dialog, off saves at once), and the template dialog's undefined-variable line and preview.
import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'

vi.mock('vue-sonner', () => ({ toast: { success: vi.fn(), error: vi.fn(), warning: vi.fn() } }))

const api = vi.hoisted(() => ({
  listReportSubscriptionsApi: vi.fn(),
  saveReportSubscriptionApi: vi.fn(),
  previewReportApi: vi.fn(),
  sendReportApi: vi.fn(),
  sendAllReportsApi: vi.fn(),
  saveReportTemplateApi: vi.fn(),
}))
vi.mock('./api', async (original) => ({ ...(await original<typeof import('./api')>()), ...api }))

import { parseIdentity, useIdentity } from '@/core'
import ReportSubscriptionTable from './ReportSubscriptionTable.vue'
import ReportTemplateDialog from './ReportTemplateDialog.vue'
import type { ReportSubscription, ReportTemplate } from './types'

vi.setConfig({ testTimeout: 30_000 })

afterEach(() => {
  vi.clearAllMocks()
  useIdentity().reset()
  document.body.innerHTML = ''
})

const sub = (id: string, name: string, extra: Partial<ReportSubscription> = {}): ReportSubscription => ({
  id: id as ReportSubscription['id'],
  name,
  schedule: '每天',
  sendTime: '09:00',
  defaultSendTime: '09:00',
  period: '前一天',
  roleIds: [],
  userIds: [],
  enabled: false,
  ...extra,
})

describe('ReportSubscriptionTable', () => {
  it('opens the dialog when switching on a report without recipients, and saves a switch-off at once', async () => {
    useIdentity().setIdentity(
      parseIdentity({ username: 'boss', isAdmin: true, roles: [], workspace: 'tenant', permissions: ['dashboard.view'] })!,
    )
    const list = {
      items: [sub('daily', '日报'), sub('weekly', '周报', { enabled: true, roleIds: [], userIds: [] })],
      roleOptions: [{ id: 'tenant_admin', name: '管理员' }],
      userOptions: [],
    }
    api.listReportSubscriptionsApi.mockResolvedValue(list)
    api.saveReportSubscriptionApi.mockResolvedValue(list)
    const w = mount(ReportSubscriptionTable, { props: { scope: 'tenant', canManage: true }, attachTo: document.body })
    await flushPromises()
    await w.get('[aria-label="日报开启状态"]').trigger('click')
    await flushPromises()
    expect(api.saveReportSubscriptionApi).not.toHaveBeenCalled()
    expect(document.body.textContent).toContain('日报设置')
    await w.get('[aria-label="周报开启状态"]').trigger('click')
    await flushPromises()
    expect(api.saveReportSubscriptionApi).toHaveBeenCalledWith('tenant', {
      type: 'weekly',
      enabled: false,
      roleIds: [],
      sendTime: '09:00',
      userIds: [],
    })
    w.unmount()
  })
})

describe('ReportTemplateDialog', () => {
  const template: ReportTemplate = {
    scope: 'tenant',
    reportType: 'daily',
    reportName: '日报',
    custom: false,
    subject: { type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'reportName' }] }] },
    body: {
      type: 'doc',
      content: [
        {
          type: 'paragraph',
          content: [{ type: 'salesAmount' }, { type: 'text', text: ' / ' }, { type: 'tenantCount' }, { type: 'grossProfitCoverage' }],
        },
      ],
    },
  }

  it('lists undefined variables by label, blocks saving, and previews with sample values', async () => {
    const w = mount(ReportTemplateDialog, {
      props: { template, variables: ['reportName', 'salesAmount', 'grossProfitCoverage'], canManage: true, open: true },
      attachTo: document.body,
    })
    await flushPromises()
    const line = document.querySelector('[data-testid="undefined-variables"]')
    expect(line?.textContent?.trim()).toBe('未定义的变量：租户总数')
    const save = [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === '保存')
    expect(save?.hasAttribute('disabled')).toBe(true)
    await vi.waitFor(() => expect(document.querySelector('[data-testid="report-content"]')?.textContent).toContain('1280.00 / 1212'), {
      timeout: 10_000,
    })
    expect(api.saveReportTemplateApi).not.toHaveBeenCalled()
    w.unmount()
  })
})
