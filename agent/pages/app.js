'use strict'
// The login machine's own page: sign-in and the main view. The program pushes
// its whole state through window.agentRender(state); the page answers with
// commands through the "agent" message handler.
const $ = (id) => document.getElementById(id)
const post = (msg) => window.webkit.messageHandlers.agent.postMessage(JSON.stringify(msg))

let state = null
let tab = 'targets'
let formFilled = false

const STATE_WORDS = {
  verified: ['已登录', 'verified'],
  connecting: ['登录中', 'connecting'],
  unverified: ['未登录', 'unverified'],
  expired: ['登录已失效', 'expired'],
}
const IDENTITY_WORDS = { merchant: '商家', personal: '个人' }

function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag)
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'class') e.className = v
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v)
    else if (v !== undefined && v !== false) e.setAttribute(k, v === true ? '' : v)
  }
  for (const c of children) if (c !== null && c !== undefined) e.append(c)
  return e
}

function showDialog(text, buttons) {
  $('dialog-text').textContent = text
  const box = $('dialog-buttons')
  box.replaceChildren(
    ...buttons.map((b) =>
      el(
        'button',
        {
          class: b.primary ? 'primary' : '',
          onclick: () => {
            $('dialog').hidden = true
            b.run?.()
          },
        },
        b.label,
      ),
    ),
  )
  $('dialog').hidden = false
}

function renderSignin(s) {
  if (!formFilled) {
    $('f-service').value = s.service || ''
    $('f-device').value = s.deviceName || ''
    formFilled = true
  }
  for (const id of ['f-service', 'f-username', 'f-password', 'f-device', 'f-submit']) $(id).disabled = !!s.busy
  $('f-submit').textContent = s.busy ? '正在登录…' : '登录'
  $('signin-message').textContent = s.message || ''
  const choices = s.choices || []
  $('choices').hidden = choices.length === 0
  $('choice-list').replaceChildren(
    ...choices.map((c) =>
      el(
        'button',
        {
          disabled: !!s.busy,
          onclick: () => submit(c.kind === 'platform' ? { kind: 'platform' } : { kind: c.kind, tenantId: c.tenantId }),
        },
        c.kind === 'platform' ? '平台后台' : c.tenantName,
      ),
    ),
  )
}

function submit(workspace) {
  post({
    cmd: 'pair',
    service: $('f-service').value.trim(),
    username: $('f-username').value.trim(),
    password: $('f-password').value,
    deviceName: $('f-device').value.trim(),
    workspace,
  })
}

function renderTargets(m) {
  const query = $('target-search').value.trim()
  $('target-search').hidden = m.targets.length <= 10
  const shown = m.targets.filter((t) => !query || `${t.title} ${t.subtitle || ''} ${t.externalUserId || ''}`.includes(query))
  $('target-list').replaceChildren(
    ...shown.map((t) => {
      const [word, cls] = t.enabled === false ? ['已停用', 'disabled'] : STATE_WORDS[t.state] || ['未登录', 'unverified']
      const again = t.state === 'verified' || t.state === 'expired'
      return el(
        'li',
        { 'data-id': t.id },
        el('span', { class: `badge ${t.platform}`, title: t.platformName }, (t.platformName || t.platform || '?').slice(0, 1)),
        el(
          'div',
          { class: 't-main' },
          el(
            'div',
            { class: 't-title' },
            t.title,
            t.identity ? el('span', { class: 't-sub' }, ` ${IDENTITY_WORDS[t.identity] || t.identity}`) : null,
          ),
          el('div', { class: 't-sub' }, t.externalUserId ? `平台用户 ID ${t.externalUserId}` : '尚未登录'),
        ),
        el('span', { class: `chip ${cls}` }, word),
        el('button', { disabled: t.enabled === false, onclick: () => post({ cmd: 'login.open', id: t.id }) }, again ? '重新登录' : '登录'),
      )
    }),
  )
  const empty = m.targets.length === 0
  $('target-empty').hidden = !empty
  $('target-empty').textContent = m.isPlatform ? '暂无同步账号，请先在工作台「交易平台」设置' : '暂无店铺，请先在工作台「店铺管理」新增店铺'
}

function renderMain(m) {
  $('owner').textContent = m.owner
  $('user').textContent = m.user
  $('device').textContent = m.device
  $('version').textContent = m.version
  $('conn').textContent = m.conn.text
  $('take-over').hidden = !m.conn.takeOver
  $('tab-targets').textContent = m.isPlatform ? '同步账号登录' : '店铺登录'
  for (const b of document.querySelectorAll('.tabs button')) b.setAttribute('aria-selected', String(b.dataset.tab === tab))
  for (const p of ['targets', 'records', 'logs']) $(`panel-${p}`).hidden = p !== tab
  const upload = m.uploadUntil ? `平台已开启日志上报，${m.uploadUntil} 自动关闭` : ''
  $('upload-notice').hidden = !upload
  $('upload-notice').textContent = upload
  $('log-upload').hidden = !upload
  $('log-upload').textContent = upload
  renderTargets(m)
  $('record-rows').replaceChildren(
    ...m.records.map((r) => el('tr', {}, el('td', {}, r.time), el('td', {}, r.store), el('td', {}, r.op), el('td', {}, r.result))),
  )
  $('record-empty').hidden = m.records.length > 0
  $('log-rows').replaceChildren(
    ...m.logs.map((e) =>
      el('li', { class: `lv-${e.level}` }, `${e.time} ${e.level.toUpperCase()} [${e.source}] ${e.message}${e.code ? ` (${e.code})` : ''}`),
    ),
  )
}

window.agentRender = (s) => {
  state = s
  document.title = s.view === 'main' ? '登录机 - Orvane号商工作台' : '登录机'
  $('signin').hidden = s.view !== 'signin'
  $('main').hidden = s.view !== 'main'
  if (s.view === 'signin') renderSignin(s.signin)
  else {
    formFilled = false
    renderMain(s.main)
  }
}

window.agentAskClose = () =>
  showDialog('关闭窗口后登录机在后台继续运行', [
    { label: '退出登录机', run: () => post({ cmd: 'quit' }) },
    { label: '后台运行', primary: true, run: () => post({ cmd: 'hide' }) },
  ])

$('signin-form').addEventListener('submit', (ev) => {
  ev.preventDefault()
  submit(undefined)
})
$('take-over').addEventListener('click', () => post({ cmd: 'takeOver' }))
$('menu-button').addEventListener('click', () => ($('menu').hidden = !$('menu').hidden))
$('menu-signout').addEventListener('click', () => {
  $('menu').hidden = true
  showDialog('退出后本机不再接收任务，需重新登录才能使用', [
    { label: '取消' },
    { label: '退出登录', primary: true, run: () => post({ cmd: 'signOut' }) },
  ])
})
$('menu-quit').addEventListener('click', () => {
  $('menu').hidden = true
  const n = state?.main?.running || 0
  if (n === 0) return post({ cmd: 'quit' })
  showDialog(`有 ${n} 条明细正在执行，退出后将由工作台重新排队`, [
    { label: '取消' },
    { label: '退出登录机', primary: true, run: () => post({ cmd: 'quit' }) },
  ])
})
for (const b of document.querySelectorAll('.tabs button'))
  b.addEventListener('click', () => {
    tab = b.dataset.tab
    if (state) window.agentRender(state)
  })
$('target-search').addEventListener('input', () => state && renderTargets(state.main))
post({ cmd: 'ready' })
