// The overlay page OBS shows as a browser source. Until the overlay stage
// exists it draws nothing; it only marks itself loaded.
document.getElementById("stage").textContent = "";
document.documentElement.dataset.ready = "true";
