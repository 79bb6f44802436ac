// Stand-in interface used until the real one is built: asks the local API for the
// status once and shows what it says.
const state = document.getElementById("state");
fetch("/status", { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" })
  .then(async (r) => {
    const body = await r.json();
    state.textContent = `Local API: ${r.status} ${r.headers.get("content-type")} state=${body.state}`;
  })
  .catch((e) => {
    state.textContent = `Local API unreachable: ${e}`;
  });
