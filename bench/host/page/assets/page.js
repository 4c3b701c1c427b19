// A little work after the first script, as an interface would do.
(function () {
  var list = document.createElement('ul');
  for (var i = 0; i < 200; i++) {
    var item = document.createElement('li');
    item.textContent = '账号 ' + i;
    list.appendChild(item);
  }
  document.getElementById('app').appendChild(list);
  var origin = new URLSearchParams(location.search).get('origin') || window.__ORV_SERVICE_ORIGIN__;
  window.addEventListener('load', function () { fetch(origin + '/page-ready', { mode: 'no-cors' }); });
})();
