// Entry module of the control UI. Until the dashboard exists it only says
// whether the backend answers.
const status = document.getElementById("status");

async function check() {
  try {
    const res = await fetch("/api/v1/state", { cache: "no-store" });
    status.textContent = res.ok
      ? "The backend is running."
      : "The backend is running; the control UI is not ready yet.";
  } catch {
    status.textContent = "The backend does not answer.";
  }
  document.documentElement.dataset.ready = "true";
}

check();
