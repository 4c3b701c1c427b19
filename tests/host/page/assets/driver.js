// Test driver page: says hello to the test's loopback server, then runs the
// snippets the server hands out and posts their results back. Each page load
// names itself, so the server hands snippets only to the page that said hello
// last, never to a page that is going away.
;(function () {
  // A remote page gets no host globals; it is served by the test's server itself.
  var origin = window.__ORV_SERVICE_ORIGIN__ || location.origin
  var page = Date.now().toString(36) + '-' + Math.random().toString(36).slice(2)
  var AsyncFunction = Object.getPrototypeOf(async function () {}).constructor
  function sleep(ms) {
    return new Promise(function (r) {
      setTimeout(r, ms)
    })
  }
  function post(path, body) {
    return fetch(origin + path, {
      method: 'POST',
      credentials: 'include',
      headers: { 'Content-Type': 'text/plain' },
      body: JSON.stringify(body),
    })
  }
  async function loop() {
    await post('/hello', Object.assign({ page: page }, window.__earlyView))
    for (;;) {
      var job = null
      try {
        var r = await fetch(origin + '/next?page=' + page, { credentials: 'include' })
        job = await r.json()
      } catch (e) {
        await sleep(100)
        continue
      }
      if (!job || !job.id) continue
      var result
      try {
        var value = await new AsyncFunction('invoke', 'sleep', job.js)(window.__HOST_INTERNALS__ && window.__HOST_INTERNALS__.invoke, sleep)
        result = { id: job.id, ok: true, value: value === undefined ? null : value }
      } catch (e) {
        result = { id: job.id, ok: false, value: String(e && e.message ? e.message : e) }
      }
      await post('/result', result)
    }
  }
  loop()
})()
