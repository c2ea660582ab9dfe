// Placeholder until the translation lands.
export default {};
