'use strict'
// The bar of the platform login window: host, status line, 刷新 / 取消 / 重试.
const post = (msg) => window.webkit.messageHandlers.agent.postMessage(JSON.stringify(msg))
window.agentRender = (s) => {
  document.getElementById('host').textContent = s.host || ''
  const status = document.getElementById('status')
  status.textContent = s.status || ''
  status.classList.toggle('error', !!s.error)
  document.getElementById('retry').hidden = !s.canRetry
}
document.getElementById('reload').addEventListener('click', () => post({ cmd: 'login.reload' }))
document.getElementById('cancel').addEventListener('click', () => post({ cmd: 'login.cancel' }))
document.getElementById('retry').addEventListener('click', () => post({ cmd: 'login.retry' }))
post({ cmd: 'ready' })
