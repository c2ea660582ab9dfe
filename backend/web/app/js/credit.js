// The credit line's values, fixed when the program is built: the maker's
// name as the link shows it and the address of the maker's video channel.
export const CREDIT = {
  name: "Zentu",
  url: "https://www.youtube.com/@zentu",
};
