// A buyers' site as small as it can be: it reads the page code (and an access code) from its own
// address and shows the dealer's selection page through the public API. `window.ORV_SERVICE` (from
// /config.js) is the service's origin.
;(function () {
  const service = window.ORV_SERVICE
  const parts = location.pathname.split('/').filter(Boolean) // ["s", code, access?]
  const code = parts[0] === 's' ? parts[1] || '' : ''
  const access = parts[0] === 's' ? parts[2] || '' : ''
  const base = `${service}/api/v1/public/selection/pages/${encodeURIComponent(code)}`
  const $ = (id) => document.getElementById(id)

  let visitor = localStorage.getItem('orv-visitor')
  if (!visitor) {
    visitor = `v${Math.random().toString(36).slice(2)}${Date.now().toString(36)}`
    localStorage.setItem('orv-visitor', visitor)
  }

  async function call(path, init = {}) {
    const res = await fetch(base + path, { ...init, headers: { 'X-Orv-Visitor': visitor, ...(init.headers || {}) } })
    const body = await res.json().catch(() => ({}))
    if (!res.ok) throw new Error(body.message || `请求失败（${res.status}）`)
    return body
  }
  const withAccess = (path, params = {}) => {
    const q = new URLSearchParams(params)
    if (access) q.set('access', access)
    const s = q.toString()
    return s ? `${path}?${s}` : path
  }
  const picture = (address) => (address ? service + address : '')
  const el = (tag, props = {}, ...children) => {
    const node = Object.assign(document.createElement(tag), props)
    for (const c of children) node.append(c)
    return node
  }
  function showError(e) {
    $('error').textContent = e.message
    $('error').hidden = false
  }

  // The notice as plain paragraphs (its documents hold only simple rich text).
  function noticeText(node) {
    if (!node) return ''
    if (node.type === 'text') return node.text || ''
    if (node.type === 'hardBreak') return '\n'
    return (node.content || []).map(noticeText).join(node.type === 'doc' ? '\n' : '')
  }

  let page = null
  async function showGame(gameId) {
    for (const b of $('games').children) b.setAttribute('aria-pressed', String(b.dataset.id === gameId))
    $('detail').hidden = true
    const list = await call(withAccess('/accounts', { gameId }))
    const game = page.games.find((g) => g.id === gameId)
    $('cards').replaceChildren(
      ...list.items.map((a) => {
        const attrs = (a.attrs || [])
          .map((x) => {
            const def = game && game.cardAttrs.find((d) => d.id === x.id)
            return def ? `${def.label} ${x.value}${def.unit || ''}` : ''
          })
          .filter(Boolean)
          .join(' · ')
        const card = el(
          'article',
          { className: 'card', tabIndex: 0 },
          el('img', { src: picture(a.cover), alt: '' }),
          el('h3', { textContent: a.title }),
          el('p', { className: 'price', textContent: a.price !== undefined ? `¥${a.price}` : '价格面议' }),
          el('p', { className: 'attrs', textContent: attrs }),
        )
        if (a.status) card.append(el('p', { className: 'status', textContent: a.status }))
        card.dataset.id = a.id
        card.addEventListener('click', () => showDetail(a.id).catch(showError))
        return card
      }),
    )
  }

  async function showDetail(accountId) {
    const d = await call(withAccess(`/accounts/${encodeURIComponent(accountId)}`))
    const copied = el('p', { className: 'copied' })
    const copy = el('button', { type: 'button', textContent: '复制' })
    copy.addEventListener('click', async () => {
      try {
        const { selectionCode } = await call(`/accounts/${encodeURIComponent(accountId)}/copy`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ access }),
        })
        copied.textContent = `已复制 ${selectionCode}`
        copied.dataset.code = selectionCode
        navigator.clipboard?.writeText(selectionCode).catch(() => undefined)
      } catch (e) {
        showError(e)
      }
    })
    $('detail').replaceChildren(
      el('h2', { textContent: d.title }),
      el('p', { className: 'price', textContent: d.price !== undefined ? `¥${d.price}` : '价格面议' }),
      el('p', { textContent: [d.serverName, d.accountTypeName].filter(Boolean).join(' · ') }),
      el('ul', {}, ...(d.attributes || []).map((x) => el('li', { textContent: `${x.label}：${x.value}${x.unit || ''}` }))),
      el('p', { textContent: d.description || '' }),
      copy,
      copied,
    )
    $('detail').hidden = false
  }

  async function start() {
    page = await call(withAccess(''))
    document.title = page.shopName
    $('shop').textContent = page.shopName
    if (page.logo) {
      $('logo').src = picture(page.logo)
      $('logo').hidden = false
    }
    $('banner-title').textContent = page.bannerTitle || '精选好号'
    $('banner-subtitle').textContent = page.bannerSubtitle || ''
    $('notice').textContent = noticeText(page.notice)
    $('contacts').replaceChildren(...page.contacts.map((c) => el('li', { textContent: `${c.name} 微信：${c.wechat}` })))
    $('games').replaceChildren(
      ...page.games.map((g) => {
        const b = el('button', { type: 'button', textContent: g.name })
        b.dataset.id = g.id
        b.addEventListener('click', () => showGame(g.id).catch(showError))
        return b
      }),
    )
    const first = page.defaultGameId || (page.games[0] && page.games[0].id)
    if (first) await showGame(first)
  }
  start().catch(showError)
})()
